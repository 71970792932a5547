// Path joining and cleaning, by Windows rules and by POSIX rules. Both sets are pure and are
// tested on both platforms; `native` picks the one of the platform we run on.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pelluvia {

enum class PathStyle { windows, posix };

#ifdef _WIN32
inline constexpr PathStyle nativePathStyle = PathStyle::windows;
#else
inline constexpr PathStyle nativePathStyle = PathStyle::posix;
#endif

// The shortest equivalent path: doubled separators, "." elements and a trailing separator go,
// ".." removes the element before it; by Windows rules forward slashes become backslashes and a
// volume ("C:", "\\server\share") is kept apart. An empty path cleans to ".".
std::string cleanPath(std::string_view path, PathStyle style = nativePathStyle);

// The elements put together with one separator between them, empty ones skipped, then cleaned.
std::string joinPath(std::initializer_list<std::string_view> elements, PathStyle style = nativePathStyle);

// Everything before the last separator, cleaned: the folder that holds the path.
std::string parentPath(std::string_view path, PathStyle style = nativePathStyle);

// True when the path is absolute by the style's rules ("C:\x" or "\\server\share\x" on Windows).
bool isAbsolutePath(std::string_view path, PathStyle style = nativePathStyle);

}  // namespace pelluvia
