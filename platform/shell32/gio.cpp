// The questions asked of GIO: a file's content type, the application of a
// type or a class, its desktop file's fields; and the hand-off to GIO's
// own launcher for what GIO alone can do.
//
// Only GIO's helper program (dorix-gio-helper) has this file and GLib
// linked in: dorix asks it, so that starting a program pays nothing for
// GLib, and a system without GLib's libraries can still run programs, only
// not open documents.
#include <windows.h>
#include <shellapi.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel32/handle.h"
#include "ntdll/ntdll.h"
#include "shell32/gio.h"
#include "shell32/gio_messages.h"
#include "shell32/shell.h"

namespace {

// Told of a fatal error of GLib's before GLib ends the process.
void (*fatal_reporter)(const char *message);

// GIO is here for the layer's own use, so what it has to say (warnings
// about desktop files, the missing session bus) concerns the layer, not the
// program: none of it goes to the program's standard error. Only a fatal
// message gets through, since GLib aborts right after it.
GLogWriterOutput quiet_log_writer(GLogLevelFlags log_level, const GLogField *fields, gsize n_fields,
                                  gpointer user_data) {
    if (log_level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) {
        // GLib ends the process right after: whoever asked is told why,
        // and tells it in its own words.
        if (!fatal_reporter)
            return g_log_writer_default(log_level, fields, n_fields, user_data);
        for (gsize i = 0; i < n_fields; i++)
            if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
                fatal_reporter((const char *)fields[i].value);
    }
    return G_LOG_WRITER_HANDLED;
}

void quiet_print(const gchar *) {}

// GLib's objects and strings, released on every path.
struct gobject_unref {
    void operator()(void *object) const { g_object_unref(object); }
};
struct gfree {
    void operator()(void *mem) const { g_free(mem); }
};
template <class T> using gobject_ptr = std::unique_ptr<T, gobject_unref>;
using gstring_ptr = std::unique_ptr<char, gfree>;

std::string string_or_empty(const char *text) {
    return text ? text : "";
}

// ---------------------------------------------------------------- content types

// What GIO reads of a file to tell its type by its contents.
constexpr size_t sniff_size = 4096;

// The first bytes of a file, or nothing when it cannot be read. The
// descriptor never takes a standard handle's number.
std::string first_bytes(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) // O_NOATIME on a file of another owner
        fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    fd = vopa::above_std(fd);
    if (fd < 0)
        return {};
    std::string data(sniff_size, '\0');
    ssize_t n = vopa::retry_interrupted([&] { return read(fd, data.data(), data.size()); });
    close(fd);
    data.resize(n > 0 ? size_t(n) : 0);
    return data;
}

// ---------------------------------------------------------------- applications

// The application last chosen, kept for a hand-off to GIO's launcher,
// which needs GIO's own object for it.
gobject_ptr<GAppInfo> chosen;

// GLib gives %i the Icon name less the extension that desktop files often
// add by mistake, for a name that is no path (its comment: "Work around a
// common mistake in desktop files").
std::string icon_name(std::string icon) {
    if (icon.empty() || icon[0] == '/')
        return icon;
    size_t dot = icon.rfind('.');
    if (dot != icon.npos) {
        std::string_view extension = std::string_view(icon).substr(dot);
        if (extension == ".png" || extension == ".xpm" || extension == ".svg")
            icon.erase(dot);
    }
    return icon;
}

// The fields of the application GIO chose, which becomes the one kept.
std::optional<vopa::desktop_entry> entry_of(GAppInfo *app) {
    if (!app)
        return std::nullopt;
    // On this system GIO's applications are desktop files; anything else
    // would have no Exec line to start it by.
    if (!g_type_check_instance_is_a((GTypeInstance *)app, g_desktop_app_info_get_type())) {
        vopa::debug_log(vopa::debug_warn, "shell", "entry_of", "%s is no desktop application\n",
                        string_or_empty(g_app_info_get_id(app)).c_str());
        g_object_unref(app);
        return std::nullopt;
    }
    chosen.reset(app);
    vopa::desktop_entry entry;
    entry.id = string_or_empty(g_app_info_get_id(app));
    entry.name = string_or_empty(g_app_info_get_name(app));
    GDesktopAppInfo *desktop = (GDesktopAppInfo *)app;
    entry.filename = string_or_empty(g_desktop_app_info_get_filename(desktop));
    gstring_ptr exec(g_desktop_app_info_get_string(desktop, "Exec"));
    entry.has_exec = exec != nullptr;
    entry.exec = string_or_empty(exec.get());
    gstring_ptr icon(g_desktop_app_info_get_locale_string(desktop, "Icon"));
    entry.icon = icon_name(string_or_empty(icon.get()));
    gstring_ptr path(g_desktop_app_info_get_string(desktop, "Path"));
    entry.path = string_or_empty(path.get());
    entry.terminal = g_desktop_app_info_get_boolean(desktop, "Terminal");
    entry.dbus_activatable = g_desktop_app_info_get_boolean(desktop, "DBusActivatable");
    entry.no_fuse = g_desktop_app_info_get_boolean(desktop, "X-GIO-NoFuse");
    return entry;
}

// ---------------------------------------------------------------- GIO's launcher

struct child_setup_data {
    const char *directory; // null: this process's
    bool new_session;
};

// Runs in the new process between fork and exec: async-signal-safe calls
// only.
void child_setup(void *user_data) {
    const child_setup_data *setup = (const child_setup_data *)user_data;
    if (setup->new_session)
        setsid();
    // The directory was there a moment ago; should it have gone since, the
    // application does not start somewhere else instead.
    if (setup->directory && chdir(setup->directory) != 0)
        _exit(127);
}

void note_first_pid(GDesktopAppInfo *, GPid pid, gpointer user_data) {
    int *first = (int *)user_data;
    if (*first < 0)
        *first = pid;
}

// A launch that GIO refused: a program that cannot be started maps as its
// exec error would; anything else (an Exec line that does not parse, a
// failed D-Bus activation) means the association is unusable.
vopa::gio::launch_result refused_launch(GError *error) {
    vopa::debug_log(vopa::debug_warn, "shell", "launch_through_gio", "%s\n",
                    error ? error->message : "GIO could not launch the application");
    vopa::gio::launch_result result;
    if (!error || error->domain != g_spawn_error_quark()) {
        if (error)
            g_error_free(error);
        result.code = SE_ERR_ASSOCINCOMPLETE;
        result.error = ERROR_NO_ASSOCIATION;
        return result;
    }
    switch (error->code) {
    case G_SPAWN_ERROR_NOENT:
    case G_SPAWN_ERROR_NOTDIR:
        result.error = ERROR_FILE_NOT_FOUND;
        break;
    case G_SPAWN_ERROR_NOEXEC:
    case G_SPAWN_ERROR_LIBBAD:
        result.error = ERROR_BAD_EXE_FORMAT;
        break;
    case G_SPAWN_ERROR_NOMEM:
        result.error = ERROR_NOT_ENOUGH_MEMORY;
        break;
    case G_SPAWN_ERROR_ACCES:
    case G_SPAWN_ERROR_PERM:
    default:
        result.error = ERROR_ACCESS_DENIED;
        break;
    }
    g_error_free(error);
    return result;
}

} // namespace

void vopa::gio::set_up() {
    // Before anything else of GLib runs: the writer can be set only once,
    // and only before the first message.
    g_log_set_writer_func(quiet_log_writer, nullptr, nullptr);
    // GIO prints some failures itself (a module that does not load).
    g_set_printerr_handler(quiet_print);
}

// Without GIO's file and VFS layers, whose set-up costs more than the
// question: the kind of a special file, else the type its name says, or,
// where the name leaves it uncertain, the type its first bytes say.
std::string vopa::gio::content_type_of(const std::string &path, mode_t mode, off_t size,
                                       const std::string *head) {
    if (S_ISDIR(mode))
        return "inode/directory";
    if (S_ISCHR(mode))
        return "inode/chardevice";
    if (S_ISBLK(mode))
        return "inode/blockdevice";
    if (S_ISFIFO(mode))
        return "inode/fifo";
    if (S_ISSOCK(mode))
        return "inode/socket";
    // An empty file is text whatever its name: it may be one of the files
    // of /proc or /sys, which say they are empty and are text; GIO calls
    // them all so.
    if (size == 0)
        return "text/plain";
    gboolean uncertain = FALSE;
    gstring_ptr type(g_content_type_guess(path.c_str(), nullptr, 0, &uncertain));
    if (uncertain) {
        std::string read_now;
        if (!head)
            head = &(read_now = first_bytes(path));
        if (!head->empty())
            type.reset(g_content_type_guess(path.c_str(), (const guchar *)head->data(),
                                            head->size(), nullptr));
    }
    return string_or_empty(type.get());
}

std::optional<std::string> vopa::gio::path_of_file_url(const std::string &url) {
    char *host = nullptr;
    GError *error = nullptr;
    gstring_ptr path(g_filename_from_uri(url.c_str(), &host, &error));
    gstring_ptr host_name(host);
    if (!path) {
        debug_log(debug_warn, "shell", __func__, "%s\n", error ? error->message : url.c_str());
        if (error)
            g_error_free(error);
        return std::nullopt;
    }
    // A file URL of another host names nothing this machine can open.
    if (host && !equal_nocase_ascii(host, "localhost")) {
        debug_log(debug_warn, "shell", __func__, "%s: a file of another host\n", url.c_str());
        return std::nullopt;
    }
    return std::string(path.get());
}

std::string vopa::gio::file_uri_of(const std::string &path) {
    gstring_ptr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return string_or_empty(uri.get());
}

std::optional<vopa::desktop_entry> vopa::gio::default_application(const std::string &type) {
    if (type.empty())
        return std::nullopt;
    return entry_of(g_app_info_get_default_for_type(type.c_str(), FALSE));
}

// Recommended first: they claim the type itself, the rest (all) only a type
// it is a subclass of. Each application once, at its first place.
std::vector<vopa::app_candidate> vopa::gio::type_applications(const std::string &type) {
    std::vector<app_candidate> candidates;
    if (type.empty())
        return candidates;
    for (auto list_for_type : {g_app_info_get_recommended_for_type, g_app_info_get_all_for_type}) {
        GList *list = list_for_type(type.c_str());
        for (GList *item = list; item; item = item->next) {
            GAppInfo *app = (GAppInfo *)item->data;
            if (!g_type_check_instance_is_a((GTypeInstance *)app, g_desktop_app_info_get_type()))
                continue;
            app_candidate candidate;
            candidate.id = string_or_empty(g_app_info_get_id(app));
            candidate.terminal = g_desktop_app_info_get_boolean((GDesktopAppInfo *)app, "Terminal");
            bool listed = false;
            for (const app_candidate &earlier : candidates)
                listed = listed || earlier.id == candidate.id;
            if (!listed && !candidate.id.empty())
                candidates.push_back(std::move(candidate));
        }
        g_list_free_full(list, g_object_unref);
    }
    return candidates;
}

// A class is a desktop file id ("org.example.Editor" or
// "org.example.Editor.desktop"), or, as on Windows, a file name extension
// (".txt"), which stands for the default application of its type.
std::optional<vopa::desktop_entry> vopa::gio::class_application(const std::string &class_name) {
    std::string name = class_name;
    if (name.size() > 1 && name[0] == '.') {
        gstring_ptr type(g_content_type_guess(("file" + name).c_str(), nullptr, 0, nullptr));
        if (!type || g_content_type_is_unknown(type.get()))
            return std::nullopt;
        return default_application(type.get());
    }
    const std::string_view suffix = ".desktop";
    if (name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix.data()) != 0)
        name += suffix;
    return entry_of((GAppInfo *)g_desktop_app_info_new(name.c_str()));
}

// A process that the caller keeps is left to be collected (the caller's
// wait collects it); one that it does not keep GLib starts through an
// intermediate process, so that nothing is left to collect.
vopa::gio::launch_result vopa::gio::launch(const std::string &filename, const std::string *uri,
                                           const std::string &directory, bool keep,
                                           bool new_session) {
    launch_result result;
    GAppInfo *gio_app = chosen.get();
    gobject_ptr<GAppInfo> from_file;
    if (!gio_app ||
        filename != string_or_empty(g_desktop_app_info_get_filename((GDesktopAppInfo *)gio_app))) {
        from_file.reset((GAppInfo *)g_desktop_app_info_new_from_filename(filename.c_str()));
        gio_app = from_file.get();
    }
    if (!gio_app) {
        debug_log(debug_warn, "shell", "launch_through_gio",
                  "%s: GIO cannot read the desktop file again\n", filename.c_str());
        result.code = SE_ERR_ASSOCINCOMPLETE;
        result.error = ERROR_NO_ASSOCIATION;
        return result;
    }
    child_setup_data setup = {directory.empty() ? nullptr : directory.c_str(), new_session};
    GList uris = {uri ? (gpointer)uri->c_str() : nullptr, nullptr, nullptr};
    GError *error = nullptr;
    int pid = -1;
    if (!g_desktop_app_info_launch_uris_as_manager(
            (GDesktopAppInfo *)gio_app, uri ? &uris : nullptr, nullptr,
            keep ? G_SPAWN_DO_NOT_REAP_CHILD : (GSpawnFlags)0, child_setup, &setup, note_first_pid,
            &pid, &error))
        return refused_launch(error);
    result.launched = true;
    result.code = shell_launched;
    // An application started by D-Bus activation is no child and has no
    // pid to give.
    result.pid = keep ? pid : -1;
    return result;
}

void vopa::gio::on_fatal_error(void (*report)(const char *message)) {
    fatal_reporter = report;
}
