// The windows on Windows: a Win32 window holding a Microsoft Edge WebView2 (Chromium)
// view, and the Win32 status window of the browser fallback.
#include "desktop/window.h"

#include "desktop/launcher.h"
#include "desktop/report.h"
#include "desktop/webview2_check.h"
#include "desktop/wide_text.h"
#include "tevke/common/browser.h"

#include <windows.h>
#include <shellapi.h>

#include <WebView2.h>  // from the WebView2 SDK (WEBVIEW2_SDK_DIR)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace tevke::desktop {
namespace {

// Shows the launcher's page in a WebView2 view or, as the fallback, a small status window beside
// the default browser. The view is built in steps that complete asynchronously: the environment,
// then its controller, then the view that navigates. Callbacks and window procedures reach shared
// state through a pointer to a struct on the stack of the function running the message loop, so
// that loop must outlast them. A failure inside a callback is stored as text and destroys the
// window, which ends the loop, and only then is it thrown and reported.
constexpr const wchar_t* LOADER = L"WebView2Loader.dll";
constexpr const char* LOADER_NAME = "WebView2Loader.dll";
constexpr COLORREF BACKGROUND = RGB(0x07, 0x08, 0x0c);
constexpr int WIDTH = 1280, HEIGHT = 800, MIN_WIDTH = 900, MIN_HEIGHT = 560;

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// Passing -1 makes both calls count the terminator: "ab" gives n = 3 and a string of 2. The second
// call writes its final zero onto the string's own terminator. A failed conversion (n = 0) and an
// empty text (n = 1) both give an empty string.
std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Only failure codes throw; success codes other than S_OK pass. E_FAIL, for example, ends the
// message with "(HRESULT 0x80004005)". A text too long for the buffer is cut, not overrun.
void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) {
    char text[96];
    std::snprintf(text, sizeof text, "%s başarısız (HRESULT 0x%08lx)", what,
                  static_cast<unsigned long>(hr));
    throw std::runtime_error(text);
  }
}

// A COM callback object around a callable; reference-counted as COM wants.
template <class Interface, class Fn, class... Args>
class Callback final : public Interface {
 public:
  explicit Callback(Fn fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(Interface)) {
      *out = static_cast<Interface*>(this);
      // The pointer handed out is a new reference, which the caller must release.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decremented value is kept because refs_ must not be read again: another thread may
    // already have released the last reference and deleted the object.
    const ULONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  Fn fn_;
  // The creator holds the first reference, so whoever calls callback() must release it after
  // handing the object over.
  LONG refs_ = 1;
};

// Interface and Args are named by the caller and Fn is deduced. Args must match the parameters of
// the interface's Invoke exactly, or the override does not compile.
template <class Interface, class... Args, class Fn>
Interface* callback(Fn fn) {
  return new Callback<Interface, Fn, Args...>(std::move(fn));
}

// State of the application window, on the main thread only.
struct AppWindow {
  HWND hwnd = nullptr;
  // Null until the controller has been created; from then on an owned reference, given back after
  // the message loop.
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* view = nullptr;
  // Kept here because navigation starts only later, from a callback inside the message loop.
  std::wstring url;
  std::wstring storage;
  std::string failure;  // set when the web view could not be made or died
};

LRESULT CALLBACK app_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Null for messages sent while CreateWindowExW is still running, since the pointer is stored
  // only afterwards.
  auto* app = reinterpret_cast<AppWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      info->ptMinTrackSize.x = MIN_WIDTH;
      info->ptMinTrackSize.y = MIN_HEIGHT;
      return 0;
    }
    case WM_SIZE:
      // The view does not follow the window by itself. Sizes that arrive before the controller
      // exists are dropped; attach_view sets the bounds once it does.
      if (app && app->controller) {
        RECT bounds;
        GetClientRect(hwnd, &bounds);
        app->controller->put_Bounds(bounds);
      }
      return 0;
    case WM_DESTROY:
      // Ends the GetMessageW loop, whether the user closed the window or fail() destroyed it.
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Borrows check() to word the message and catches it at once, so that no exception leaves a COM
// callback. `hr` must be a failure code, or no failure is recorded; callers therefore pass E_FAIL
// where a call succeeded but gave a null pointer.
void fail(AppWindow& app, HRESULT hr, const char* what) {
  try {
    check(hr, what);
  } catch (const std::exception& e) {
    app.failure = e.what();
  }
  if (app.hwnd) DestroyWindow(app.hwnd);
}

// Builds the view inside the window once the environment exists.
void attach_view(AppWindow& app, ICoreWebView2Environment* env) {
  auto* done = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                        ICoreWebView2Controller*>([&app](HRESULT hr, ICoreWebView2Controller* c) {
    if (FAILED(hr) || !c) {
      fail(app, FAILED(hr) ? hr : E_FAIL, "WebView2 denetleyicisi");
      return S_OK;
    }
    app.controller = c;
    // The argument is only lent for the duration of the callback, so keeping it needs a reference
    // of our own.
    c->AddRef();
    ICoreWebView2Controller2* c2 = nullptr;
    // The background colour needs this newer interface; a runtime without it keeps its default
    // colour.
    if (SUCCEEDED(c->QueryInterface(__uuidof(ICoreWebView2Controller2),
                                    reinterpret_cast<void**>(&c2)))) {
      // Alpha comes first, 255 being opaque; the rest must match BACKGROUND so that view and
      // window look alike before the page paints.
      COREWEBVIEW2_COLOR colour{255, 0x07, 0x08, 0x0c};
      c2->put_DefaultBackgroundColor(colour);
      c2->Release();
    }
    if (FAILED(c->get_CoreWebView2(&app.view)) || !app.view) {
      fail(app, E_FAIL, "WebView2 görünümü");
      return S_OK;
    }
    // External links (new windows) open in the default browser.
    // The view holds its own references to the handlers; ours go at once.
    EventRegistrationToken token;
    auto* on_new_window = callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2NewWindowRequestedEventArgs*>(
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
          LPWSTR uri = nullptr;
          if (SUCCEEDED(args->get_Uri(&uri)) && uri) {
            open_in_browser(narrow(uri));
            // get_Uri allocates the string for the caller, who frees it.
            CoTaskMemFree(uri);
          }
          // Set even when the address could not be read, since otherwise WebView2 would open a
          // window of its own.
          args->put_Handled(TRUE);
          return S_OK;
        });
    app.view->add_NewWindowRequested(on_new_window, &token);
    on_new_window->Release();
    // Downloads: WebView2 allows them by default and shows its own download list.
    auto* on_failed = callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                               ICoreWebView2ProcessFailedEventArgs*>(
        [&app](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) {
          fail(app, E_FAIL, "WebView2 süreci");
          return S_OK;
        });
    app.view->add_ProcessFailed(on_failed, &token);
    on_failed->Release();
    RECT bounds;
    GetClientRect(app.hwnd, &bounds);
    // Catches up with the size the window has by now, as earlier WM_SIZE messages found no
    // controller.
    c->put_Bounds(bounds);
    app.view->Navigate(app.url.c_str());
    return S_OK;
  });
  HRESULT hr = env->CreateCoreWebView2Controller(app.hwnd, done);
  done->Release();
  // Covers a call refused at once; the handler above covers failures that arrive later.
  if (FAILED(hr)) fail(app, hr, "WebView2 denetleyicisi");
}

void run_app_window(CreateEnvironment create, const std::string& url,
                    const std::filesystem::path& data_folder) {
  AppWindow app;
  app.url = widen(url);
  app.storage = (data_folder / "pencere").wstring();
  in_call("create_window", [&] {
    // WebView2 needs a single-threaded apartment whose thread pumps messages, as its callbacks are
    // delivered through the loop below.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = app_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(BACKGROUND);
    wc.lpszClassName = L"TevkeWindow";
    RegisterClassExW(&wc);
    app.hwnd = CreateWindowExW(0, wc.lpszClassName, widen(TITLE).c_str(), WS_OVERLAPPEDWINDOW,
                               CW_USEDEFAULT, CW_USEDEFAULT, WIDTH, HEIGHT, nullptr, nullptr,
                               wc.hInstance, nullptr);
    // GetLastError must be read before another API call can change it. Error 1407, for example,
    // becomes HRESULT 0x8007057f.
    if (!app.hwnd) check(HRESULT_FROM_WIN32(GetLastError()), "Pencere");
    // From here on app_proc can reach the state; `app` must stay at this address while the window
    // exists.
    SetWindowLongPtrW(app.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&app));
  });
  in_call("start_webview", [&] {
    auto* done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                          ICoreWebView2Environment*>([&app](HRESULT hr, ICoreWebView2Environment* env) {
      if (FAILED(hr) || !env)
        fail(app, FAILED(hr) ? hr : E_FAIL, "WebView2 ortamı");
      else
        attach_view(app, env);
      return S_OK;
    });
    // Browsing data persists in `pencere`: a user data folder of our own, not private.
    HRESULT hr = create(nullptr, app.storage.c_str(), nullptr, done);
    // The pending operation keeps its own reference to the handler.
    done->Release();
    check(hr, "WebView2 ortamı");
  });
  // The window appears before the view exists and shows the class brush until then.
  ShowWindow(app.hwnd, SW_SHOW);
  MSG msg;
  // The loop ends on WM_QUIT (0) and on an error (-1). The null window filter matters: it also
  // lets through messages of other windows on this thread, which WebView2 relies on.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (app.view) app.view->Release();
  if (app.controller) {
    app.controller->Close();
    app.controller->Release();
  }
  // Thrown only after the COM objects are released. A window closed by the user leaves `failure`
  // empty and returns normally.
  if (!app.failure.empty()) in_call("run_window", [&] { throw std::runtime_error(app.failure); });
}

// The status window: controls and colours.
struct StatusWindow {
  std::wstring url;
  HFONT heading_font = nullptr;
  HWND heading = nullptr;
  HBRUSH background = nullptr;
};

// Given to the buttons as their menu handles, and returned in the low word of WM_COMMAND's wParam.
constexpr int ID_OPEN = 101, ID_CLOSE = 102;

LRESULT CALLBACK status_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* status = reinterpret_cast<StatusWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    // Each label asks its parent for colours before painting. The text background colour fills
    // behind the letters, the returned brush fills the rest of the label.
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      const bool heading = status && reinterpret_cast<HWND>(lp) == status->heading;
      SetTextColor(dc, heading ? RGB(0xff, 0xd9, 0x8f) : RGB(0xc9, 0xc6, 0xbf));
      SetBkColor(dc, BACKGROUND);
      return reinterpret_cast<LRESULT>(status ? status->background : GetStockObject(BLACK_BRUSH));
    }
    case WM_COMMAND:
      if (LOWORD(wp) == ID_OPEN && status) open_in_browser(narrow(status->url.c_str()));
      if (LOWORD(wp) == ID_CLOSE) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

bool open_window(const std::string& url, const std::filesystem::path& data_folder) {
  try {
    if (!has_webview2()) {
      std::printf("WebView2 bulunamadı; tarayıcı kullanılacak\n");
      std::fflush(stdout);
      return false;
    }
    // The loader is not freed here, so the function pointer taken from it stays valid.
    HMODULE loader = LoadLibraryW(LOADER);
    auto create = loader ? reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
                               GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")))
                         : nullptr;
    // Covers both a missing library and one without the expected export.
    if (!create) {
      std::printf("%s yok; tarayıcı kullanılacak\n", LOADER_NAME);
      std::fflush(stdout);
      return false;
    }
    in_call("open_window", [&] { run_app_window(create, url, data_folder); });
    return true;
  } catch (...) {
    report_error(std::current_exception());
    return false;
  }
}

void browser_fallback(const std::string& url) {
  open_in_browser(url);
  StatusWindow status;
  status.url = widen(url);
  status.background = CreateSolidBrush(BACKGROUND);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
  wc.lpfnWndProc = status_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // The window class takes over this brush, so it is not deleted at the end as the font is.
  wc.hbrBackground = status.background;
  wc.lpszClassName = L"TevkeStatus";
  RegisterClassExW(&wc);
  // Fixed size: no sizing border, no maximise box.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  // 400x200 is provisional; the final size follows once the texts have been measured.
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, widen(TITLE).c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, 400, 200, nullptr, nullptr, instance, nullptr);
  if (!hwnd) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // no window: serve on
  }
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&status));

  HDC dc = GetDC(hwnd);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  // A negative height asks for the character height without internal leading. 15 points at 96 dpi
  // give 15 * 96 / 72 = 20, passed as -20.
  status.heading_font = CreateFontW(-MulDiv(15, dpi, 72), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE,
                                    DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, L"Segoe UI");
  HFONT body_font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  // Heights from the text itself: the heading on one line, the body wrapped at 320 px.
  const std::wstring heading_text = L"Tevke çalışıyor";
  const std::wstring body_text = L"Tevke tarayıcında açıldı. Bu pencereyi kapatınca Tevke de kapanır.";
  // Measuring uses the font selected into the device context, so each font is selected before its
  // text is measured.
  SelectObject(dc, status.heading_font);
  RECT h{0, 0, 0, 0};
  DrawTextW(dc, heading_text.c_str(), -1, &h, DT_CALCRECT | DT_SINGLELINE);
  SelectObject(dc, body_font);
  RECT b{0, 0, 320, 0};
  DrawTextW(dc, body_text.c_str(), -1, &b, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
  TEXTMETRICW tm;
  // The body font is still selected here, so the button sizes below follow that font.
  GetTextMetricsW(dc, &tm);
  ReleaseDC(hwnd, dc);

  // The wider of heading and body, plus 28 px on both sides: a heading of 150 px gives 320 + 56 =
  // 376.
  const int content_width = std::max<int>(320, h.right) + 2 * 28;
  int y = 22;
  // Spans the whole content width, so that SS_CENTER centres the heading in the window.
  status.heading = CreateWindowExW(0, L"STATIC", heading_text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER,
                                   0, y, content_width, h.bottom, hwnd, nullptr, instance, nullptr);
  SendMessageW(status.heading, WM_SETFONT, reinterpret_cast<WPARAM>(status.heading_font), TRUE);
  y += h.bottom + 4;
  HWND body = CreateWindowExW(0, L"STATIC", body_text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 28,
                              y, 320, b.bottom, hwnd, nullptr, instance, nullptr);
  SendMessageW(body, WM_SETFONT, reinterpret_cast<WPARAM>(body_font), TRUE);
  y += b.bottom + 18;
  // Buttons as wide as 14 and 10 average characters, 6 px apart from their neighbours.
  const int button_height = tm.tmHeight + 12;
  const int open_width = 14 * tm.tmAveCharWidth + 12, close_width = 10 * tm.tmAveCharWidth + 12;
  // Centres the row, counting a 6 px margin on both sides of each button. With an average
  // character width of 6 the buttons are 96 and 72 wide; in a content width of 376 that gives (376
  // - 192) / 2 + 6 = 98. The second starts at 98 + 96 + 12 = 206 and ends at 278, leaving 98 on
  // the right too.
  int x = (content_width - (open_width + close_width + 4 * 6)) / 2 + 6;
  HWND open = CreateWindowExW(0, L"BUTTON", L"Tevke'yi aç", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, x,
                              y, open_width, button_height, hwnd,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_OPEN)), instance, nullptr);
  x += open_width + 12;
  HWND close = CreateWindowExW(0, L"BUTTON", L"Kapat", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, x, y,
                               close_width, button_height, hwnd,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_CLOSE)), instance, nullptr);
  SendMessageW(open, WM_SETFONT, reinterpret_cast<WPARAM>(body_font), TRUE);
  SendMessageW(close, WM_SETFONT, reinterpret_cast<WPARAM>(body_font), TRUE);
  // With the lower margin added, y is now the full height of the client area.
  y += button_height + 18;

  RECT frame{0, 0, content_width, y};
  // Grows the client rectangle by caption and borders. Its left and top become negative, hence the
  // differences below.
  AdjustWindowRect(&frame, style, FALSE);
  SetWindowPos(hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER);
  ShowWindow(hwnd, SW_SHOW);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // A message already handled as dialog keyboard input must not be dispatched a second time.
    if (!IsDialogMessageW(hwnd, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Deleted only after the loop, when the heading that used it is gone.
  DeleteObject(status.heading_font);
}

}  // namespace tevke::desktop
