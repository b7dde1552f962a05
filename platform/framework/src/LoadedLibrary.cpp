/*
 * Loads a shared library and records the span from its lowest to its highest loaded address, which
 * Contains tests against. Open takes the handle from dlopen and the link_map from dlinfo, then has
 * dl_iterate_phdr run FindSegments over the loaded objects to fill in the span.
 */
#include "LoadedLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>

#include "FrameworkLog.h"

namespace Framework {

namespace {

// dlerror clears its text once it has been read, so this must directly follow the failed call and
// be called once.
std::string DlError()
{
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

// The span of the loaded segments of the object that link_map describes.
struct SegmentSearch {
    const link_map* map = nullptr;
    // The start values are inverted, so begin < end holds only once a segment has been found.
    std::uintptr_t begin = UINTPTR_MAX;
    std::uintptr_t end = 0;
};

int FindSegments(dl_phdr_info* info, size_t /*size*/, void* data)
{
    auto* search = static_cast<SegmentSearch*>(data);
    if (info->dlpi_addr != search->map->l_addr || info->dlpi_name == nullptr || search->map->l_name == nullptr ||
        std::strcmp(info->dlpi_name, search->map->l_name) != 0) {
        // Zero sends dl_iterate_phdr on to the next object; the 1 below ends the walk at the
        // match.
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) {
            continue;
        }
        // With base 0x7000, p_vaddr 0x1000 and p_memsz 0x200, the segment runs from 0x8000 up to
        // but excluding 0x8200.
        const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
        search->begin = std::min(search->begin, start);
        search->end = std::max(search->end, start + header.p_memsz);
    }
    return 1;
}

}  // namespace

std::shared_ptr<LoadedLibrary> LoadedLibrary::Open(const std::string& path, std::string& error)
{
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        error = "cannot load " + path + ": " + DlError();
        return nullptr;
    }
    std::shared_ptr<LoadedLibrary> library(new LoadedLibrary(handle));
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
        SegmentSearch search;
        search.map = map;
        dl_iterate_phdr(FindSegments, &search);
        if (search.begin < search.end) {
            library->begin_ = search.begin;
            library->end_ = search.end;
        }
    }
    // Both are still 0 when no span was found, and Contains is then false for every address.
    if (library->begin_ == library->end_) {
        // Still usable, but a message it builds does not keep it loaded.
        FrameworkLog::Get().warning("cannot find the loaded segments of " + path);
    }
    return library;
}

LoadedLibrary::LoadedLibrary(void* handle) : handle_(handle)
{
}

LoadedLibrary::~LoadedLibrary()
{
    dlclose(handle_);
}

void* LoadedLibrary::Symbol(const char* name, std::string& error) const
{
    dlerror();
    void* symbol = dlsym(handle_, name);
    // A symbol whose value is null also counts as a failure.
    if (symbol == nullptr) {
        error = DlError();
    }
    return symbol;
}

bool LoadedLibrary::Contains(const void* address) const
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= begin_ && at < end_;
}

}  // namespace Framework
