#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Framework {

// A module library opened by the engine, with the address range its loaded
// segments occupy. The library is unloaded when the object is destroyed, so
// whoever holds a share of it keeps its code mapped: the engine while the
// module is loaded, and every message built from the library's types while
// it waits in a queue (MessageBus::AddLibrary).
class LoadedLibrary {
public:
    // Opens path (dlopen, RTLD_NOW | RTLD_LOCAL). Null with the reason in
    // error when it cannot be loaded.
    static std::shared_ptr<LoadedLibrary> Open(const std::string& path, std::string& error);

    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary();

    // The address of an exported symbol, or null with the reason in error.
    void* Symbol(const char* name, std::string& error) const;
    // True when address lies inside one of the library's loaded segments.
    bool Contains(const void* address) const;

private:
    explicit LoadedLibrary(void* handle);

    void* handle_;
    std::uintptr_t begin_ = 0;
    std::uintptr_t end_ = 0;
};

}  // namespace Framework
