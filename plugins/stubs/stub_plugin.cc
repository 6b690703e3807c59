// A stand-in for one of the application's outside plug-ins: the library exports its
// registration function and records that it was called.
#include "shell/embedder/embedder.h"

#define STUB_STRINGIFY2(x) #x
#define STUB_STRINGIFY(x) STUB_STRINGIFY2(x)

extern "C" __attribute__((visibility("default"))) void STUB_REGISTER_FUNCTION(TovrinRegistrarRef registrar) {
  shell::embedder::FromRef(registrar)->NoteRegistration(STUB_STRINGIFY(STUB_REGISTER_FUNCTION));
}
