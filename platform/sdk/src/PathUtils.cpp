/*
 * Cuts a path after its last slash; "/tmp/" gives an empty name.
 */
#include "sdk/PathUtils.h"

namespace SDK {

std::string PathUtils::GetFileNameFromPath(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace SDK
