#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

// The bounds of the record members read beside the labels (networks, times,
// resources, tmpfs mounts, device mappings, the image reference): whoever
// starts a container chooses these texts and lists, so a hostile one cannot
// swell the records and every line that prints them. Fixed: unlike the
// label bounds they are not settings, and each is far above what an engine
// writes for a real container.
namespace DockerUtil {

constexpr std::size_t kMaxShortTextBytes = 256;  // names, addresses, times, modes, permissions
constexpr std::size_t kMaxLongTextBytes = 4096;  // paths, mount options, image references
constexpr std::size_t kMaxNetworks = 32;         // networks kept, the first in name order
constexpr std::size_t kMaxTmpfsMounts = 64;      // tmpfs mounts kept, the first in the engine's order
constexpr std::size_t kMaxDeviceMappings = 64;   // device mappings kept, the first in the engine's order

// The text of value cut to maxBytes as label values are cut (never inside a
// UTF-8 sequence): a string as it stands, a number or boolean as its JSON
// text, anything else (null, an array, an object) empty. Never throws.
std::string BoundedText(const Json::Value& value, std::size_t maxBytes);
// BoundedText of the member key of object; empty when object is not an
// object or has no such member.
std::string BoundedMember(const Json::Value& object, const char* key, std::size_t maxBytes);
// The member key of object as a 64-bit integer; 0 when missing, null, not an
// integer or out of range (a fraction such as 1.5 included).
std::int64_t Int64Member(const Json::Value& object, const char* key);

}  // namespace DockerUtil
