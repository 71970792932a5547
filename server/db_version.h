// The database engine's version against the version a data folder was last upgraded to: the
// pure rules that decide whether the engine may start on the folder, and whether the folder
// needs the engine's upgrade tool first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelluvia {

struct EngineVersion {
    unsigned major = 0;
    unsigned minor = 0;
    std::string text;  // the whole version word as it was written, "10.11.6-MariaDB" say
};

// The first blank-separated word of `text` that starts with "<digits>.<digits>", read as a
// version. Serves both the folder's record ("10.11.6-MariaDB") and the output of the server's
// "--version" ("mysqld  Ver 10.11.6-MariaDB for Win64 on AMD64 (...)"). Nothing when there is
// no such word.
std::optional<EngineVersion> parseEngineVersion(std::string_view text);

enum class VersionVerdict {
    same,           // the folder was last upgraded by this major.minor: nothing to do
    engineNewer,    // the engine is newer than the folder, or the folder has no record: upgrade it
    engineOlder,    // the engine is older than the folder: it must not start on it
};

// Compares by major.minor only: releases within one major.minor share their data format.
VersionVerdict compareEngineVersions(const std::optional<EngineVersion>& folderRecord, const EngineVersion& engine);

}  // namespace pelluvia
