// The windows on macOS: an AppKit window holding the system's WKWebView, and the AppKit
// status window of the browser fallback.
#include "desktop/window.h"

#include "desktop/launcher.h"
#include "desktop/report.h"
#include "tevke/common/browser.h"

#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <chrono>
#include <cstdio>
#include <thread>

using tevke::open_in_browser;

static NSColor* tevke_colour(int r, int g, int b) {
  return [NSColor colorWithSRGBRed:r / 255.0 green:g / 255.0 blue:b / 255.0 alpha:1.0];
}

// Ends the event loop when its window closes.
@interface TevkeWindowDelegate : NSObject <NSWindowDelegate>
@end
@implementation TevkeWindowDelegate
- (void)windowWillClose:(NSNotification*)note {
  [NSApp stop:nil];
  // stop: takes effect after the next event; post one so the loop notices at once.
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}
@end

// New windows open in the default browser; what the view cannot show is downloaded into
// the user's Downloads folder.
@interface TevkeViewDelegate : NSObject <WKUIDelegate, WKNavigationDelegate, WKDownloadDelegate>
@end
@implementation TevkeViewDelegate
- (WKWebView*)webView:(WKWebView*)view
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
  NSString* address = action.request.URL.absoluteString;
  if (address.length) open_in_browser(address.UTF8String);
  return nil;
}
- (void)webView:(WKWebView*)view
    decidePolicyForNavigationResponse:(WKNavigationResponse*)response
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decide {
  if (@available(macOS 11.3, *)) {
    if (!response.canShowMIMEType) {
      decide(WKNavigationResponsePolicyDownload);
      return;
    }
  }
  decide(WKNavigationResponsePolicyAllow);
}
- (void)webView:(WKWebView*)view
    navigationResponse:(WKNavigationResponse*)response
     didBecomeDownload:(WKDownload*)download API_AVAILABLE(macos(11.3)) {
  download.delegate = self;
}
- (void)download:(WKDownload*)download
    decideDestinationUsingResponse:(NSURLResponse*)response
                 suggestedFilename:(NSString*)name
                 completionHandler:(void (^)(NSURL*))done API_AVAILABLE(macos(11.3)) {
  NSURL* folder = [NSFileManager.defaultManager URLsForDirectory:NSDownloadsDirectory
                                                       inDomains:NSUserDomainMask]
                      .firstObject;
  done([folder URLByAppendingPathComponent:name]);
}
@end

// The status window's buttons.
@interface TevkeStatusTarget : NSObject
@property(copy) NSString* address;
@property(weak) NSWindow* window;
@end
@implementation TevkeStatusTarget
- (void)openAgain:(id)sender {
  open_in_browser(self.address.UTF8String);
}
- (void)close:(id)sender {
  [self.window close];
}
@end

namespace tevke::desktop {
namespace {

void start_app() {
  [NSApplication sharedApplication];
  [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
}

NSTextField* make_label(NSString* text, NSColor* colour, NSFont* font) {
  NSTextField* label = [NSTextField wrappingLabelWithString:text];
  label.textColor = colour;
  label.font = font;
  label.alignment = NSTextAlignmentCenter;
  label.drawsBackground = NO;
  return label;
}

NSButton* make_button(NSString* text, int width_chars, id target, SEL action) {
  NSButton* button = [NSButton buttonWithTitle:text target:target action:action];
  const CGFloat char_width = [@"0" sizeWithAttributes:@{NSFontAttributeName : button.font}].width;
  [button.widthAnchor constraintEqualToConstant:width_chars * char_width + 24].active = YES;
  return button;
}

}  // namespace

bool open_window(const std::string& url, const std::filesystem::path& data_folder) {
  @autoreleasepool {
    try {
      in_call("open_window", [&] {
        start_app();
        WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
        // Not private: the system keeps the view's data for this program between runs.
        // WebKit on macOS places that store itself; `pencere` is not used here.
        (void)data_folder;
        config.websiteDataStore = [WKWebsiteDataStore defaultDataStore];
        NSRect frame = NSMakeRect(0, 0, 1280, 800);
        NSWindow* window = [[NSWindow alloc]
            initWithContentRect:frame
                      styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                        backing:NSBackingStoreBuffered
                          defer:NO];
        if (!window) throw std::runtime_error("Pencere oluşturulamadı");
        window.title = @(TITLE);
        window.contentMinSize = NSMakeSize(900, 560);
        window.backgroundColor = tevke_colour(0x07, 0x08, 0x0c);
        window.releasedWhenClosed = NO;
        // Delegates are weak references: these locals keep them until the loop ends.
        __attribute__((objc_precise_lifetime)) TevkeWindowDelegate* window_delegate =
            [[TevkeWindowDelegate alloc] init];
        window.delegate = window_delegate;
        WKWebView* view = [[WKWebView alloc] initWithFrame:frame configuration:config];
        if (!view) throw std::runtime_error("Web görünümü oluşturulamadı");
        if (@available(macOS 12.0, *)) view.underPageBackgroundColor = window.backgroundColor;
        __attribute__((objc_precise_lifetime)) TevkeViewDelegate* view_delegate =
            [[TevkeViewDelegate alloc] init];
        view.UIDelegate = view_delegate;
        view.navigationDelegate = view_delegate;
        window.contentView = view;
        NSURL* address = [NSURL URLWithString:@(url.c_str())];
        [view loadRequest:[NSURLRequest requestWithURL:address]];
        [window center];
        [window makeKeyAndOrderFront:nil];
        [NSApp activateIgnoringOtherApps:YES];
        [NSApp run];
      });
      return true;
    } catch (...) {
      report_error(std::current_exception());
      return false;
    }
  }
}

void browser_fallback(const std::string& url) {
  open_in_browser(url);
  @autoreleasepool {
    start_app();
    NSWindow* window = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, 376, 160)
                                                   styleMask:NSWindowStyleMaskTitled |
                                                             NSWindowStyleMaskClosable |
                                                             NSWindowStyleMaskMiniaturizable
                                                     backing:NSBackingStoreBuffered
                                                       defer:NO];
    if (!window) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // no window: serve on
    }
    window.title = @(TITLE);
    window.backgroundColor = tevke_colour(0x07, 0x08, 0x0c);
    window.releasedWhenClosed = NO;
    __attribute__((objc_precise_lifetime)) TevkeWindowDelegate* delegate =
        [[TevkeWindowDelegate alloc] init];
    window.delegate = delegate;

    NSFont* heading_font = [NSFont fontWithName:@"Segoe UI" size:15];
    heading_font = heading_font ? [NSFontManager.sharedFontManager convertFont:heading_font
                                                                   toHaveTrait:NSBoldFontMask]
                                : [NSFont boldSystemFontOfSize:15];
    NSTextField* heading = make_label(@"Tevke çalışıyor", tevke_colour(0xff, 0xd9, 0x8f), heading_font);
    NSTextField* body = make_label(@"Tevke tarayıcında açıldı. Bu pencereyi kapatınca Tevke de kapanır.",
                                   tevke_colour(0xc9, 0xc6, 0xbf), [NSFont systemFontOfSize:0]);
    body.preferredMaxLayoutWidth = 320;
    [body.widthAnchor constraintEqualToConstant:320].active = YES;

    __attribute__((objc_precise_lifetime)) TevkeStatusTarget* target =
        [[TevkeStatusTarget alloc] init];
    target.address = @(url.c_str());
    target.window = window;
    NSButton* open = make_button(@"Tevke'yi aç", 14, target, @selector(openAgain:));
    NSButton* close = make_button(@"Kapat", 10, target, @selector(close:));
    NSStackView* row = [NSStackView stackViewWithViews:@[ open, close ]];
    row.spacing = 12;  // 6 px on each side of each button
    row.edgeInsets = NSEdgeInsetsMake(18, 6, 18, 6);

    NSStackView* column = [NSStackView stackViewWithViews:@[ heading, body, row ]];
    column.orientation = NSUserInterfaceLayoutOrientationVertical;
    column.alignment = NSLayoutAttributeCenterX;
    column.spacing = 0;
    column.edgeInsets = NSEdgeInsetsMake(22, 28, 0, 28);
    [column setCustomSpacing:4 afterView:heading];
    window.contentView = column;
    [window layoutIfNeeded];
    [window setContentSize:column.fittingSize];
    // Not resizable: the content size is fixed in both directions.
    window.contentMinSize = column.fittingSize;
    window.contentMaxSize = column.fittingSize;
    [window center];
    [window makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
    [NSApp run];
  }
}

}  // namespace tevke::desktop
