#pragma once
// Tells the service manager how the program is doing, when it runs as a service
// that asked to hear (NOTIFY_SOCKET set, as systemd does for Type=notify). Without
// that, every call does nothing. Calls may come from any thread and never fail.
namespace app {

// The listener runs: the service is ready to serve requests.
void NotifyServiceReady();
// An orderly close has begun (the database is about to be saved).
void NotifyServiceStopping();

}  // namespace app
