// The firebase_core plug-in is compiled into the program and registered directly; here
// it only says that it was registered (its desktop kit is not part of this system).
#include "shell/embedder/embedder.h"

extern "C" void FirebaseCorePluginCApiRegisterWithRegistrar(TovrinRegistrarRef registrar) {
  shell::embedder::FromRef(registrar)->NoteRegistration("FirebaseCorePluginCApiRegisterWithRegistrar");
}
