#pragma once

// Types in the shared headers cross module boundaries (dynamic_cast, typeinfo,
// vtables), so they keep default visibility even inside a library built with
// -fvisibility=hidden.
#define ENGINE_SHARED_API __attribute__((visibility("default")))
