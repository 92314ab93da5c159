#pragma once

// Reading a model folder on disk: its "config.json", the values read from it, and the space
// the folder occupies. Nothing here writes or reports anything.

#include "Models/Json.h"

#include <QString>
#include <optional>

namespace ModelFolder {

// The parsed top-level object of the folder's "config.json", read as the runtime reads it (Python's
// bare Infinity and NaN taken); nullopt when the file is missing, unreadable, not JSON or not an
// object.
std::optional<Json::Value> readConfigObject(const QString& directory);

// `key` of `object` when it is a JSON number with a whole value that fits 64 bits
// (4096 and 4096.0, not 4096.5 or true); nullopt otherwise.
std::optional<qint64> integerField(const Json::Object& object, std::string_view key);

// The context window the folder's "config.json" gives, read as the runtime reads it when it loads
// the folder (a vision-language folder's text model first); nullopt when it gives none.
std::optional<qint64> contextWindow(const QString& directory);

} // namespace ModelFolder

// The sum of the allocated sizes of all regular files below `directory` (blocks on disk, not
// lengths), hidden files and nested folders included, symbolic links not followed. 0 when the
// folder is missing or cannot be opened; an entry that cannot be read is passed over.
qint64 allocatedSizeOfDirectory(const QString& directory);
