#include "app/service_notify.h"

#include <systemd/sd-daemon.h>

namespace app {

// NOTIFY_SOCKET stays set: a restart of the listener (a port change) reports
// readiness again, which the service manager takes as it comes.
void NotifyServiceReady() { sd_notify(0, "READY=1"); }

void NotifyServiceStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace app
