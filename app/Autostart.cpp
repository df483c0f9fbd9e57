/*
 * Builds and places the per-user XDG autostart entry. folder() takes the autostart directory from
 * the environment, and entryPath() names the entry file inside it. entryText() renders the desktop
 * entry, fitting the program path into the Exec key. set() either writes that text atomically,
 * creating the folder first, or deletes the file.
 */
#include "app/Autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Files.h"

namespace tav::autostart {

std::string folder() {
    // XDG_CONFIG_HOME is used only when it is set and non-empty. An empty value falls through to
    // HOME. With no usable HOME, the result is relative to the working directory:
    // "./.config/autostart".
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) {
        return std::string(config) + "/autostart";
    }
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/autostart";
}

std::string entryPath(const std::string& folder) {
    return folder + "/" + kEntryName + ".desktop";
}

std::string entryText(const std::string& programPath) {
    // Exec arguments with reserved characters are quoted, with \ " ` $ escaped.
    bool quote = false;
    // Once set, quote stays set, so one reserved character anywhere quotes the whole path; e.g.
    // "/opt/my app/srv" holds a space and becomes "\"/opt/my app/srv\"".
    for (char c : programPath) {
        quote = quote || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '>' ||
                c == '<' || c == '~' || c == '|' || c == '&' || c == ';' || c == '$' || c == '*' ||
                c == '?' || c == '#' || c == '(' || c == ')' || c == '`';
    }
    std::string exec;
    if (quote) {
        exec = "\"";
        for (char c : programPath) {
            // Inside the quotes only these four characters get a backslash; e.g. a path part a$b
            // is written a\$b.
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                exec += '\\';
            }
            exec += c;
        }
        exec += "\"";
    } else {
        exec = programPath;
    }
    // '%' is the field-code escape of Exec.
    std::string escaped;
    // Doubling runs after quoting, so every '%' is doubled whether or not the path was quoted;
    // e.g. /opt/50%/srv has no reserved character and becomes /opt/50%%/srv.
    for (char c : exec) {
        escaped += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           std::string(kEntryName) +
           "\n"
           "Comment=TAV-847 OPC server\n"
           "Exec=" +
           escaped +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> set(bool enabled, const std::string& programPath,
                               const std::string& folder) {
    const std::string path = entryPath(folder);
    if (!enabled) {
        // ENOENT counts as success, so disabling an entry that is already gone returns no error;
        // any other errno comes back as text.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return errnoText(errno);
        }
        return std::nullopt;
    }
    // The folder's error is returned unchanged, and no write is attempted after it.
    if (auto error = createFolder(folder)) {
        return error;
    }
    return writeFileAtomically(path, entryText(programPath));
}

}  // namespace tav::autostart
