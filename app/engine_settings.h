#pragma once
// The matching engine's settings in config.ini, read each time a store creates its
// engine (at start and at the restart a port change makes), as the other settings are.
//
//   MemoriaModelos    MiB that the matcher templates kept for enrolled views may take
//                     (default 2048; 0 keeps none). A search prepares a template for
//                     each candidate without one, which costs about half a millisecond.
//   GuardarTriangulos 1 (default) keeps each enrolled view's index triangles for the
//                     search's pose check; 0 derives them again for every view checked:
//                     about 1.2 KiB less per user, searches two to three times slower,
//                     the same answers.
#include <string>

#include "base/profile_file.h"
#include "engine/gallery.h"
#include "store/fingerprint_store.h"

namespace app {

// The server's settings file, in the executable's folder, and the section every
// setting lives in.
inline constexpr char kSettingsFileName[] = "config.ini";
inline constexpr char kSettingsSection[] = "Servidor";

// The gallery options the settings ask for; a missing or non-integer value gives the
// default, and so does a negative MemoriaModelos; GuardarTriangulos is on unless 0.
engine::GalleryOptions GalleryOptionsFrom(const base::ProfileFile& config);

// The program's engine: the real one, with the settings of the file at config_path as
// they are when the store calls the factory.
store::EngineFactory EngineFactoryFor(std::string config_path);

}  // namespace app
