// The windows on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view, loaded at run
// time, and the GTK status window of the browser fallback.
#include "desktop/window.h"

#include "desktop/gstreamer_check.h"
#include "desktop/launcher.h"
#include "desktop/report.h"
#include "desktop/webview2_check.h"
#include "tevke/common/browser.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

namespace tevke::desktop {
namespace {

constexpr const char* WEBVIEW_LIBRARY = "libwebkit2gtk-4.1.so.0";
// The component's name in the console message when it cannot be loaded.
constexpr const char* WEBVIEW_COMPONENT = "WebKitGTK";
constexpr const char* BACKGROUND = "#07080c";
constexpr int WIDTH = 1280, HEIGHT = 800, MIN_WIDTH = 900, MIN_HEIGHT = 560;

// WebKitGTK's policy decision types and cookie storage kinds (stable ABI values).
constexpr int DECISION_NEW_WINDOW_ACTION = 1;
constexpr int DECISION_RESPONSE = 2;
constexpr int COOKIES_SQLITE = 1;
// Autoplay policy: media may start with sound without a gesture.
constexpr int AUTOPLAY_ALLOW = 0;
// User scripts: top frame only, run at document start.
constexpr int INJECT_TOP_FRAME = 1;
constexpr int INJECT_AT_DOCUMENT_START = 0;

// The part of the WebKitGTK 4.1 API that the window uses. Its objects are GObjects, and
// the view is a GtkWidget; everything else stays opaque.
struct WebKit {
  // Needed for a window at all.
  GObject* (*website_data_manager_new)(const char* first_property, ...) = nullptr;
  GObject* (*web_context_new_with_website_data_manager)(GObject* manager) = nullptr;
  GtkWidget* (*web_view_new_with_context)(GObject* context) = nullptr;
  void (*web_view_load_uri)(GtkWidget* view, const char* uri) = nullptr;
  // Settings and looks: a missing one leaves that part as the component has it.
  GType (*web_view_get_type)() = nullptr;
  GObject* (*website_policies_new_with_policies)(const char* first_policy, ...) = nullptr;
  void (*web_view_set_background_color)(GtkWidget* view, const GdkRGBA* rgba) = nullptr;
  GObject* (*website_data_manager_get_cookie_manager)(GObject* manager) = nullptr;
  void (*cookie_manager_set_persistent_storage)(GObject* cookies, const char* file,
                                                int kind) = nullptr;
  GObject* (*navigation_policy_decision_get_navigation_action)(GObject* decision) = nullptr;
  GObject* (*navigation_action_get_request)(GObject* action) = nullptr;
  const char* (*uri_request_get_uri)(GObject* request) = nullptr;
  void (*policy_decision_ignore)(GObject* decision) = nullptr;
  void (*policy_decision_use)(GObject* decision) = nullptr;
  void (*policy_decision_download)(GObject* decision) = nullptr;
  gboolean (*response_policy_decision_is_mime_type_supported)(GObject* decision) = nullptr;
  GObject* (*response_policy_decision_get_response)(GObject* decision) = nullptr;
  void* (*uri_response_get_http_headers)(GObject* response) = nullptr;
  const char* (*soup_message_headers_get_one)(void* headers, const char* name) = nullptr;
  // The page's note on missing media parts: without these the page gets none.
  GObject* (*web_view_get_user_content_manager)(GtkWidget* view) = nullptr;
  void* (*user_script_new)(const char* source, int frames, int time, const char* const* allow,
                           const char* const* block) = nullptr;
  void (*user_content_manager_add_script)(GObject* manager, void* script) = nullptr;
  void (*user_script_unref)(void* script) = nullptr;

  bool complete() const {
    return website_data_manager_new && web_context_new_with_website_data_manager &&
           web_view_new_with_context && web_view_load_uri;
  }
  bool links_settable() const {
    return navigation_policy_decision_get_navigation_action && navigation_action_get_request &&
           uri_request_get_uri && policy_decision_ignore;
  }
  bool downloads_settable() const {
    return policy_decision_use && policy_decision_download &&
           response_policy_decision_is_mime_type_supported;
  }
  bool scripts_addable() const {
    return web_view_get_user_content_manager && user_script_new &&
           user_content_manager_add_script && user_script_unref;
  }
};

template <class Fn>
void bind(void* library, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
}

// Loads the component once; nothing when it is missing. The library stays loaded until
// the process ends. TEVKE_NO_WEBVIEW=1 makes it count as missing (used by the tests).
const WebKit* load_webkit() {
  const char* refuse = std::getenv("TEVKE_NO_WEBVIEW");
  if (refuse && std::strcmp(refuse, "1") == 0) return nullptr;
  static WebKit* loaded = [] () -> WebKit* {
    void* library = dlopen(WEBVIEW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    auto* w = new WebKit;
    bind(library, w->website_data_manager_new, "webkit_website_data_manager_new");
    bind(library, w->web_context_new_with_website_data_manager,
         "webkit_web_context_new_with_website_data_manager");
    bind(library, w->web_view_new_with_context, "webkit_web_view_new_with_context");
    bind(library, w->web_view_load_uri, "webkit_web_view_load_uri");
    bind(library, w->web_view_get_type, "webkit_web_view_get_type");
    bind(library, w->website_policies_new_with_policies,
         "webkit_website_policies_new_with_policies");
    bind(library, w->web_view_set_background_color, "webkit_web_view_set_background_color");
    bind(library, w->website_data_manager_get_cookie_manager,
         "webkit_website_data_manager_get_cookie_manager");
    bind(library, w->cookie_manager_set_persistent_storage,
         "webkit_cookie_manager_set_persistent_storage");
    bind(library, w->navigation_policy_decision_get_navigation_action,
         "webkit_navigation_policy_decision_get_navigation_action");
    bind(library, w->navigation_action_get_request, "webkit_navigation_action_get_request");
    bind(library, w->uri_request_get_uri, "webkit_uri_request_get_uri");
    bind(library, w->policy_decision_ignore, "webkit_policy_decision_ignore");
    bind(library, w->policy_decision_use, "webkit_policy_decision_use");
    bind(library, w->policy_decision_download, "webkit_policy_decision_download");
    bind(library, w->response_policy_decision_is_mime_type_supported,
         "webkit_response_policy_decision_is_mime_type_supported");
    bind(library, w->response_policy_decision_get_response,
         "webkit_response_policy_decision_get_response");
    bind(library, w->uri_response_get_http_headers, "webkit_uri_response_get_http_headers");
    // libsoup comes with the component; the lookup searches its dependencies too.
    bind(library, w->soup_message_headers_get_one, "soup_message_headers_get_one");
    bind(library, w->web_view_get_user_content_manager,
         "webkit_web_view_get_user_content_manager");
    bind(library, w->user_script_new, "webkit_user_script_new");
    bind(library, w->user_content_manager_add_script, "webkit_user_content_manager_add_script");
    bind(library, w->user_script_unref, "webkit_user_script_unref");
    if (!w->complete()) {
      delete w;
      return nullptr;
    }
    return w;
  }();
  return loaded;
}

void apply_css(GtkWidget* widget, const char* css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// State of one application window, on the main thread only.
struct AppWindow {
  const WebKit* webkit = nullptr;
  GtkWidget* window = nullptr;
  bool settings_links = false;
  bool settings_downloads = false;
  const char* failure = nullptr;  // set when the web view died while shown
};

bool is_attachment(const WebKit& w, GObject* decision) {
  if (!w.response_policy_decision_get_response || !w.uri_response_get_http_headers ||
      !w.soup_message_headers_get_one)
    return false;
  GObject* response = w.response_policy_decision_get_response(decision);
  void* headers = response ? w.uri_response_get_http_headers(response) : nullptr;
  const char* disposition =
      headers ? w.soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  return disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

// Links asking for a new window go to the default browser; responses the view cannot
// show (or that ask to be saved) become downloads. Everything else: the default.
gboolean on_decide_policy(GtkWidget*, GObject* decision, int type, gpointer data) {
  auto* app = static_cast<AppWindow*>(data);
  const WebKit& w = *app->webkit;
  if (type == DECISION_NEW_WINDOW_ACTION && app->settings_links) {
    GObject* action = w.navigation_policy_decision_get_navigation_action(decision);
    GObject* request = action ? w.navigation_action_get_request(action) : nullptr;
    const char* uri = request ? w.uri_request_get_uri(request) : nullptr;
    if (uri && *uri) open_in_browser(uri);
    w.policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == DECISION_RESPONSE && app->settings_downloads) {
    if (is_attachment(w, decision) || !w.response_policy_decision_is_mime_type_supported(decision))
      w.policy_decision_download(decision);
    else
      w.policy_decision_use(decision);
    return TRUE;
  }
  return FALSE;
}

void on_web_process_terminated(GtkWidget*, int, gpointer data) {
  auto* app = static_cast<AppWindow*>(data);
  app->failure = "Web görünümünün süreci beklenmedik biçimde sona erdi";
  if (app->window) gtk_widget_destroy(app->window);
}

void on_destroy(GtkWidget*, gpointer data) {
  static_cast<AppWindow*>(data)->window = nullptr;
  gtk_main_quit();
}

// The pages of `url`'s scheme and host, as a user-script pattern: "http://localhost/*"
// (patterns name no port).
std::string pages_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto host = scheme + 3;
  const auto end = url.find_first_of(":/", host);
  return url.substr(0, end == std::string::npos ? url.size() : end) + "/*";
}

// Tells the user which GStreamer parts the web view lacks for the usual channels: one
// console line, and `window.tevkeWindow.mediaNote` for the application's pages, which
// adds it to its "cannot play this format" message.
void announce_missing_media(const WebKit& w, GtkWidget* view, const std::string& url,
                            const MissingMedia& missing) {
  const std::string note = missing_media_note(missing);
  std::printf("%s\n", note.c_str());
  std::fflush(stdout);
  if (!w.scripts_addable()) return;
  const nlohmann::json record = {
      {"mediaNote", note}, {"missingMedia", missing.parts}, {"missingPackages", missing.packages}};
  const std::string source = "window.tevkeWindow = Object.freeze(" +
                             record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             ");";
  const std::string pages = pages_of(url);
  const char* allow[] = {pages.c_str(), nullptr};
  void* script = w.user_script_new(source.c_str(), INJECT_TOP_FRAME, INJECT_AT_DOCUMENT_START,
                                   allow, nullptr);
  if (!script) return;
  if (GObject* manager = w.web_view_get_user_content_manager(view))
    w.user_content_manager_add_script(manager, script);
  w.user_script_unref(script);
}

// Builds the window on `url` and runs it until it is closed. Throws on failure.
void run_app_window(const WebKit& w, const std::string& url,
                    const std::filesystem::path& data_folder) {
  // GStreamer's registry may take a while to build: looked through meanwhile.
  auto media = std::async(std::launch::async, [] { return missing_media(); });
  in_call("create_window", [&] {
    if (!gtk_init_check(nullptr, nullptr))
      throw std::runtime_error("Pencere açılamadı: ekran yok (DISPLAY)");
  });
  AppWindow app;
  app.webkit = &w;
  // Global settings, in order; a part the component lacks ends the settings there.
  app.settings_links = w.links_settable();
  app.settings_downloads = app.settings_links && w.downloads_settable();

  GtkWidget* view = in_call("create_window", [&] {
    const auto storage = data_folder / "pencere";
    const auto cache = storage / "cache";
    GObject* manager = w.website_data_manager_new(
        "base-data-directory", storage.c_str(), "base-cache-directory", cache.c_str(),
        "is-ephemeral", FALSE, nullptr);
    if (!manager) throw std::runtime_error("Web görünümünün deposu kurulamadı");
    if (w.website_data_manager_get_cookie_manager && w.cookie_manager_set_persistent_storage) {
      if (GObject* cookies = w.website_data_manager_get_cookie_manager(manager))
        w.cookie_manager_set_persistent_storage(cookies, (storage / "cookies.sqlite").c_str(),
                                                COOKIES_SQLITE);
    }
    GObject* context = w.web_context_new_with_website_data_manager(manager);
    if (!context) throw std::runtime_error("Web görünümünün bağlamı kurulamadı");
    // The window shows only the application, which starts a channel when the user picks
    // it (after an asynchronous start that outlives a click's activation) or restores
    // the last one at start: media may play with sound at once.
    GtkWidget* v = nullptr;
    if (w.web_view_get_type && w.website_policies_new_with_policies) {
      GObject* policies = w.website_policies_new_with_policies("autoplay", AUTOPLAY_ALLOW, nullptr);
      if (policies) {
        v = GTK_WIDGET(g_object_new(w.web_view_get_type(), "web-context", context,
                                    "website-policies", policies, nullptr));
        g_object_unref(policies);
      }
    }
    if (!v) v = w.web_view_new_with_context(context);
    if (!v) throw std::runtime_error("Web görünümü oluşturulamadı");
    return v;
  });

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), TITLE);
  gtk_window_set_default_size(GTK_WINDOW(app.window), WIDTH, HEIGHT);
  GdkGeometry hints{};
  hints.min_width = MIN_WIDTH;
  hints.min_height = MIN_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  apply_css(app.window, "window { background-color: #07080c; }");
  if (w.web_view_set_background_color) {
    GdkRGBA colour;
    gdk_rgba_parse(&colour, BACKGROUND);
    w.web_view_set_background_color(view, &colour);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);
  g_signal_connect(app.window, "destroy", G_CALLBACK(on_destroy), &app);
  gtk_container_add(GTK_CONTAINER(app.window), view);
  if (const auto missing = media.get(); missing && !missing->empty())
    announce_missing_media(w, view, url, *missing);
  w.web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(app.window);
  gtk_main();
  if (app.failure)
    in_call("run_window", [&] { throw std::runtime_error(app.failure); });
}

void on_open_again(GtkButton*, gpointer data) {
  open_in_browser(*static_cast<const std::string*>(data));
}

void on_close(GtkButton*, gpointer data) { gtk_widget_destroy(GTK_WIDGET(data)); }

GtkWidget* make_label(const char* text, const char* name) {
  GtkWidget* label = gtk_label_new(text);
  gtk_widget_set_name(label, name);
  gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
  return label;
}

GtkWidget* make_button(const char* text, int width_chars) {
  GtkWidget* button = gtk_button_new_with_label(text);
  gtk_label_set_width_chars(GTK_LABEL(gtk_bin_get_child(GTK_BIN(button))), width_chars);
  gtk_widget_set_margin_start(button, 6);
  gtk_widget_set_margin_end(button, 6);
  return button;
}

// The status window's looks; "Segoe UI" where installed, else the closest sans face.
constexpr const char* STATUS_CSS =
    "window, box { background-color: #07080c; }\n"
    "#heading { color: #ffd98f; background-color: #07080c;"
    " font-family: \"Segoe UI\", sans-serif; font-size: 15pt; font-weight: bold; }\n"
    "#body { color: #c9c6bf; background-color: #07080c; }\n";

[[noreturn]] void wait_for_ever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

bool open_window(const std::string& url, const std::filesystem::path& data_folder) {
  try {
    if (!has_webview2()) {
      std::printf("WebView2 bulunamadı; tarayıcı kullanılacak\n");
      std::fflush(stdout);
      return false;
    }
    const WebKit* w = load_webkit();
    if (!w) {
      std::printf("%s yok; tarayıcı kullanılacak\n", WEBVIEW_COMPONENT);
      std::fflush(stdout);
      return false;
    }
    in_call("open_window", [&] { run_app_window(*w, url, data_folder); });
    return true;
  } catch (...) {
    report_error(std::current_exception());
    return false;
  }
}

void browser_fallback(const std::string& url) {
  open_in_browser(url);
  if (!gtk_init_check(nullptr, nullptr)) wait_for_ever();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), TITLE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, STATUS_CSS, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window),
                                            GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);

  GtkWidget* heading = make_label("Tevke çalışıyor", "heading");
  gtk_widget_set_margin_start(heading, 28);
  gtk_widget_set_margin_end(heading, 28);
  gtk_widget_set_margin_top(heading, 22);
  gtk_widget_set_margin_bottom(heading, 4);

  GtkWidget* body = make_label(
      "Tevke tarayıcında açıldı. Bu pencereyi kapatınca Tevke de kapanır.", "body");
  gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
  gtk_label_set_justify(GTK_LABEL(body), GTK_JUSTIFY_CENTER);
  // Wrapped at 320 px: that is its least width, and with a tiny natural width in
  // characters it never asks for more.
  gtk_widget_set_size_request(body, 320, -1);
  gtk_label_set_max_width_chars(GTK_LABEL(body), 1);
  gtk_widget_set_margin_start(body, 28);
  gtk_widget_set_margin_end(body, 28);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(row, 18);
  gtk_widget_set_margin_bottom(row, 18);
  static std::string address;  // outlives the loop; the main thread only
  address = url;
  GtkWidget* open_again = make_button("Tevke'yi aç", 14);
  GtkWidget* close = make_button("Kapat", 10);
  g_signal_connect(open_again, "clicked", G_CALLBACK(on_open_again), &address);
  g_signal_connect(close, "clicked", G_CALLBACK(on_close), window);
  gtk_box_pack_start(GTK_BOX(row), open_again, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), close, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), body, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);

  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
}

}  // namespace tevke::desktop
