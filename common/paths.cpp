/*
 * Works on paths purely as text, for POSIX or Windows style, without asking the file system.
 * volumeLength splits off a drive or share, cleanPath brings the rest to its shortest form, and
 * joinPath and parentPath cut or glue text and leave the tidying to cleanPath. Since links are not
 * looked up, "a/link/.." becomes "a" wherever the link leads.
 */
#include "common/paths.h"

namespace pelluvia {

namespace {

bool isSeparator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::windows && c == '\\');
}

char separatorOf(PathStyle style) {
    return style == PathStyle::windows ? '\\' : '/';
}

// The length of the volume at the start of a Windows path: "C:" or "\\server\share".
size_t volumeLength(std::string_view path, PathStyle style) {
    if (style != PathStyle::windows) return 0;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
        return 2;
    }
    if (path.size() >= 5 && isSeparator(path[0], style) && isSeparator(path[1], style) &&
        !isSeparator(path[2], style) && path[2] != '.') {
        // \\server\share: the server name, one separator, then the share name.
        size_t n = 3;
        while (n < path.size() && !isSeparator(path[n], style)) ++n;
        // For "\\srv\share\x", n is 5 at the separator after the server name and ends at 11, just
        // before "\x".
        if (n + 1 < path.size() && !isSeparator(path[n + 1], style)) {
            ++n;
            while (n < path.size() && !isSeparator(path[n], style)) ++n;
            return n;
        }
    }
    return 0;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
    const size_t volume = volumeLength(path, style);
    std::string result(path.substr(0, volume));
    const char sep = separatorOf(style);
    if (style == PathStyle::windows) {
        for (char& c : result) {
            if (c == '/') c = '\\';
        }
    }
    const std::string_view rest = path.substr(volume);
    if (rest.empty()) {
        if (volume > 2) return result;  // a bare UNC share
        // An empty path becomes ".", and "C:" becomes "C:.", the current folder of that drive.
        return result + ".";
    }

    const bool rooted = isSeparator(rest[0], style);
    std::string out;
    // For "../a/..", it becomes 2 after the leading "..", so the last ".." removes "a" but not the
    // first "..". In a rooted path it stays 1, which turns "/../a" into "/a".
    size_t dotdot = 0;  // where ".." can no longer remove an element
    size_t r = 0;
    if (rooted) {
        out += sep;
        r = 1;
        dotdot = 1;
    }
    const size_t n = rest.size();
    while (r < n) {
        if (isSeparator(rest[r], style)) {
            ++r;
        } else if (rest[r] == '.' && (r + 1 == n || isSeparator(rest[r + 1], style))) {
            ++r;
        } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || isSeparator(rest[r + 2], style))) {
            // The branch above has taken a "." at the very end, so rest[r + 1] exists in this
            // test.
            r += 2;
            if (out.size() > dotdot) {
                // Remove the last element.
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != sep) --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += sep;
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
            while (r < n && !isSeparator(rest[r], style)) out += rest[r++];
        }
    }
    if (out.empty()) out = ".";
    return result + out;
}

std::string joinPath(std::initializer_list<std::string_view> elements, PathStyle style) {
    std::string joined;
    bool any = false;
    for (std::string_view element : elements) {
        // Skipping empty elements keeps {"", "a"} from becoming "/a".
        if (element.empty()) continue;
        if (any) joined += separatorOf(style);
        joined += element;
        any = true;
    }
    if (!any) return "";
    return cleanPath(joined, style);
}

// A trailing separator counts: "a/b" gives "a", but "a/b/" gives "a/b". "a" gives ".", and a root
// gives itself.
std::string parentPath(std::string_view path, PathStyle style) {
    const size_t volume = volumeLength(path, style);
    size_t i = path.size();
    while (i > volume && !isSeparator(path[i - 1], style)) --i;
    const std::string dir = cleanPath(path.substr(volume, i - volume), style);
    const std::string vol(path.substr(0, volume));
    if (dir == "." && volume > 2) return cleanPath(vol, style);
    return cleanPath(std::string(path.substr(0, volume)) + std::string(path.substr(volume, i - volume)), style);
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
    if (style == PathStyle::posix) return !path.empty() && path[0] == '/';
    const size_t volume = volumeLength(path, style);
    if (volume > 2) return true;  // UNC
    // "C:x" depends on the drive's current folder, so only a separator after the colon makes the
    // path absolute.
    if (volume == 2) return path.size() > 2 && isSeparator(path[2], style);
    return false;
}

}  // namespace pelluvia
