#pragma once

#include <map>
#include <string>

namespace SDK {

class NamespaceUtils {
public:
    // Replaces namespaces with the entries of /proc/<pid>/ns: the entry name
    // ("net", "pid", "mnt", ...) to the namespace inode number as decimal text.
    // Returns the number of entries, negative when the namespaces cannot be
    // read (namespaces is then left unchanged).
    static int GetProcessNamespace(int pid, std::map<std::string, std::string>& namespaces);
};

}  // namespace SDK
