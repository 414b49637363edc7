#include "kesh-gfx/kesh-vkll/Window/GfxWindowLinux.h"

#include "kesh-core/Check.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/MainThread.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSwapChain.h"
#include "kesh-gfx/kesh-vkll/Window/GfxDisplay.h"
#include "kesh-gfx/kesh-vkll/Window/RandRUtils.h"
#include "kesh-gfx/kesh-vkll/Window/ScreenCoordinates.h"

// Xlib after Vulkan-Hpp, whose names its macros would replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <unordered_map>

namespace kesh {

namespace {

// Catches the X errors of the requests between its construction and Check, instead of
// Xlib's default handler, which ends the process. Main thread; the handler is the
// process's for that time.
class ScopedErrorTrap {
public:
    explicit ScopedErrorTrap(Display* connection) : display(connection) {
        XSync(display, False);
        failed = false;
        previous = XSetErrorHandler(&Record);
    }
    ~ScopedErrorTrap() { XSetErrorHandler(previous); }
    ScopedErrorTrap(ScopedErrorTrap const&) = delete;
    ScopedErrorTrap& operator=(ScopedErrorTrap const&) = delete;

    // True when a request failed.
    bool Check() {
        XSync(display, False);
        return failed;
    }

private:
    static int Record(Display*, XErrorEvent*) {
        failed = true;
        return 0;
    }

    static inline bool failed = false;
    Display* display;
    XErrorHandler previous;
};

// The live windows on the renderer's connection, by X window ID, for the events. Main thread.
std::unordered_map<unsigned long, GfxWindowLinux*>& GetWindows() {
    static std::unordered_map<unsigned long, GfxWindowLinux*> windows;
    return windows;
}

// The _MOTIF_WM_HINTS property: flags, functions, decorations, input mode, status.
constexpr long kMotifHintsDecorations = 2;

}  // namespace

struct GfxWindowLinux::Pimpl final : ObserverTimer {
    explicit Pimpl(GfxWindowLinux& owner) : window(owner) {}
    ~Pimpl() {
        if (timerManager != nullptr)
            timerManager->DestroyTimer(timerID);
        timerManager = nullptr;
    }

    void TimerCallback() override { window.ProcessEvents(); }

    GfxWindowLinux& window;
    Display* display = nullptr;
    Window xWindow = 0;
    Window parent = 0;
    // The root coordinates of the global space's origin.
    int originX = 0;
    int originY = 0;
    bool shown = false;
    bool mapped = false;
    bool alwaysOnTop = false;
    // A configuration event arrived: the geometry is read once the queue is drained.
    bool configured = false;
    Atom wmDeleteWindow = 0;
    Atom wmProtocols = 0;
};

GfxWindowLinux::GfxWindowLinux(Rectangle<int> const& bounds, std::string const& name, bool borderless, PPI ppi,
                               int32_t scale)
    : GfxWindow(bounds, name, borderless, ppi, scale), pimpl(std::make_unique<Pimpl>(*this)) {}

GfxWindowLinux::~GfxWindowLinux() {
    if (pimpl->xWindow == 0)
        return;
    GetWindows().erase(pimpl->xWindow);
    XDestroyWindow(pimpl->display, pimpl->xWindow);
    XSync(pimpl->display, False);
}

std::unique_ptr<GfxWindowLinux> GfxWindowLinux::Create(NativeWindowHandle parent, Rectangle<int> const& bounds,
                                                       std::string const& name, bool borderless, PPI ppi,
                                                       int32_t scale) {
    std::unique_ptr<GfxWindowLinux> created(new GfxWindowLinux(bounds, name, borderless, ppi, scale));
    Pimpl& p = *created->pimpl;
    p.display = RandRUtils::GetRendererConnection();
    if (p.display == nullptr) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot open the X display for window '", name, "'.");
        return nullptr;
    }
    RandRUtils::GetMainDisplayOrigin(p.display, p.originX, p.originY);
    Window const root = DefaultRootWindow(p.display);
    p.parent = parent.IsSet() ? parent.window : root;

    ScopedErrorTrap trap(p.display);
    XSetWindowAttributes attributes{};
    // No input events: an own window swallows them, a child view lets them through. Exposures
    // say when a closed menu or popup left a part to paint again.
    attributes.event_mask = StructureNotifyMask | FocusChangeMask | ExposureMask;
    unsigned long mask = CWEventMask;
    if (parent.IsSet()) {
        // Nothing painted before the first image: no flash of a background.
        attributes.background_pixmap = None;
        mask |= CWBackPixmap;
    } else {
        attributes.background_pixel = BlackPixel(p.display, DefaultScreen(p.display));
        mask |= CWBackPixel;
    }
    // A child view's bounds are pixels of its parent already.
    int const x = parent.IsSet() ? bounds.x0 : ToScreenPixels(bounds.x0, scale) + p.originX;
    int const y = parent.IsSet() ? bounds.y0 : ToScreenPixels(bounds.y0, scale) + p.originY;
    // An X window has at least one pixel; an empty one stays unmapped.
    unsigned const width = static_cast<unsigned>(std::max(1, ToScreenPixels(bounds.GetWidth(), scale)));
    unsigned const height = static_cast<unsigned>(std::max(1, ToScreenPixels(bounds.GetHeight(), scale)));
    p.xWindow = XCreateWindow(p.display, p.parent, x, y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                              mask, &attributes);
    if (trap.Check()) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot create window '", name,
                                 "': its parent X window ", parent.window, " does not exist.");
        p.xWindow = 0;
        return nullptr;
    }
    if (parent.IsSet()) {
        XShapeCombineRectangles(p.display, p.xWindow, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
        p.wmProtocols = XInternAtom(p.display, "WM_PROTOCOLS", False);
        p.wmDeleteWindow = XInternAtom(p.display, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(p.display, p.xWindow, &p.wmDeleteWindow, 1);
        // Placed where asked, not where the window manager would like.
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = static_cast<int>(width);
        hints.height = static_cast<int>(height);
        XSetWMNormalHints(p.display, p.xWindow, &hints);
        created->SetWindowName(name);
        created->SetBorderless(borderless);
    }
    XSync(p.display, False);
    if (parent.IsSet())
        created->UpdateDisplayMetrics(bounds);
    GetWindows()[p.xWindow] = created.get();
    p.timerManager = &MainThread::Instance().GetTimerManager();
    p.timerID = p.timerManager->CreateTimer(Time::Zero(), p);
    return created;
}

std::unique_ptr<VulkanSwapChain> GfxWindowLinux::CreateSwapChain(Logger& logger, VulkanLogicalDevice const& device,
                                                                 PresentMode presentMode,
                                                                 ArrayProxy<vk::SurfaceFormatKHR const> preferred) {
    Rectangle<int> const& bounds = GetBounds();
    if (bounds.GetWidth() <= 0 || bounds.GetHeight() <= 0) {
        logger.Print(LogLevel::Error, "Swapchain creation failed. Cannot create swapchain at ",
                     std::max(0, bounds.GetWidth()), " x ", std::max(0, bounds.GetHeight()));
        return nullptr;
    }
    return VulkanSwapChain::Create(logger, device, presentMode, preferred, NativeSurface{pimpl->display, pimpl->xWindow});
}

void GfxWindowLinux::Show() {
    pimpl->shown = true;
    UpdateMapping();
}

void GfxWindowLinux::Hide() {
    pimpl->shown = false;
    UpdateMapping();
}

void GfxWindowLinux::UpdateMapping() {
    Rectangle<int> const& bounds = GetBounds();
    bool const wanted = pimpl->shown && bounds.GetWidth() > 0 && bounds.GetHeight() > 0;
    if (wanted == pimpl->mapped)
        return;
    pimpl->mapped = wanted;
    if (wanted)
        XMapWindow(pimpl->display, pimpl->xWindow);
    else
        XUnmapWindow(pimpl->display, pimpl->xWindow);
    XSync(pimpl->display, False);
}

void GfxWindowLinux::SetWindowName(std::string const& newName) {
    GfxWindow::SetWindowName(newName);
    if (IsChildView())
        return;
    XStoreName(pimpl->display, pimpl->xWindow, newName.c_str());
    Atom const netName = XInternAtom(pimpl->display, "_NET_WM_NAME", False);
    Atom const utf8 = XInternAtom(pimpl->display, "UTF8_STRING", False);
    XChangeProperty(pimpl->display, pimpl->xWindow, netName, utf8, 8, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(newName.data()), static_cast<int>(newName.size()));
    XSync(pimpl->display, False);
}

void GfxWindowLinux::SetBorderless(bool isBorderless) {
    GfxWindow::SetBorderless(isBorderless);
    if (IsChildView())
        return;
    Atom const property = XInternAtom(pimpl->display, "_MOTIF_WM_HINTS", False);
    long const hints[5] = {kMotifHintsDecorations, 0, isBorderless ? 0 : 1, 0, 0};
    XChangeProperty(pimpl->display, pimpl->xWindow, property, property, 32, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(hints), 5);
    // A round trip, not a flush: when a setter returns, the server holds the change, so whoever
    // reads the window next (the window manager, another connection) sees it.
    XSync(pimpl->display, False);
}

void GfxWindowLinux::SetAlwaysOnTop(bool onTop) {
    if (IsChildView())
        return;
    pimpl->alwaysOnTop = onTop;
    Display* display = pimpl->display;
    Atom const state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom const above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    if (!pimpl->mapped) {
        // Before mapping, the client sets the property; the window manager reads it then.
        if (onTop)
            XChangeProperty(display, pimpl->xWindow, state, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char const*>(&above), 1);
        else
            XDeleteProperty(display, pimpl->xWindow, state);
    } else {
        // A mapped window asks the window manager.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = pimpl->xWindow;
        event.xclient.message_type = state;
        event.xclient.format = 32;
        event.xclient.data.l[0] = onTop ? 1 : 0;  // _NET_WM_STATE_ADD, _NET_WM_STATE_REMOVE
        event.xclient.data.l[1] = static_cast<long>(above);
        event.xclient.data.l[3] = 1;  // a normal application
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    }
    XSync(display, False);
}

void GfxWindowLinux::SetBackgroundColor(Vector3T<unsigned char> const& color) {
    GfxWindow::SetBackgroundColor(color);
    if (IsChildView())
        return;
    Display* display = pimpl->display;
    XColor xColor{};
    xColor.red = static_cast<unsigned short>(color.x * 257);
    xColor.green = static_cast<unsigned short>(color.y * 257);
    xColor.blue = static_cast<unsigned short>(color.z * 257);
    xColor.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &xColor) != 0) {
        XSetWindowBackground(display, pimpl->xWindow, xColor.pixel);
        XClearWindow(display, pimpl->xWindow);
    }
    XSync(display, False);
}

void GfxWindowLinux::SetBounds(Rectangle<int> const& newBounds) {
    Pimpl& p = *pimpl;
    UpdateDisplayMetrics(newBounds);
    if (newBounds.GetWidth() > 0 && newBounds.GetHeight() > 0) {
        int32_t const scale = GetScale();
        // A child view's bounds are pixels of its parent already.
        int const x = IsChildView() ? newBounds.x0 : ToScreenPixels(newBounds.x0, scale) + p.originX;
        int const y = IsChildView() ? newBounds.y0 : ToScreenPixels(newBounds.y0, scale) + p.originY;
        XMoveResizeWindow(p.display, p.xWindow, x, y, static_cast<unsigned>(ToScreenPixels(newBounds.GetWidth(), scale)),
                          static_cast<unsigned>(ToScreenPixels(newBounds.GetHeight(), scale)));
    }
    UpdateMapping();
    // The swapchain made next asks the server for the window's size.
    XSync(p.display, False);
}

unsigned long GfxWindowLinux::GetNativeView() const {
    return pimpl->xWindow;
}

bool GfxWindowLinux::IsChildView() const {
    return pimpl->parent != DefaultRootWindow(pimpl->display);
}

void GfxWindowLinux::UpdateDisplayMetrics(Rectangle<int> const& newBounds) {
    if (!IsChildView()) {
        GfxDisplay const display = GfxDisplay::FindDisplayFor(newBounds);
        SetMetrics(newBounds, 72.0f * display.nativeScale, display.backingScale);
        return;
    }
    // A child view keeps scale 1 (its host scales its coordinates) and takes the ppi of the
    // display under it: its pixels in root coordinates, then in points of the global space.
    Pimpl const& p = *pimpl;
    int parentX = 0;
    int parentY = 0;
    Window child = 0;
    XTranslateCoordinates(p.display, p.parent, DefaultRootWindow(p.display), 0, 0, &parentX, &parentY, &child);
    int32_t const backing = RandRUtils::GetBackingScale(XResourceManagerString(p.display));
    auto const toPoints = [&](int pixels, int origin) { return ToScreenPoints(pixels - origin, backing); };
    Rectangle<int> const points{toPoints(parentX + newBounds.x0, p.originX), toPoints(parentY + newBounds.y0, p.originY),
                                toPoints(parentX + newBounds.x1, p.originX), toPoints(parentY + newBounds.y1, p.originY)};
    SetMetrics(newBounds, 72.0f * GfxDisplay::FindDisplayFor(points).nativeScale, 1);
}

void GfxWindowLinux::ReadGeometry() {
    Pimpl& p = *pimpl;
    // The server's answer now, not the event's: a configuration asked for since the event
    // was sent is already in effect.
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    Window child = 0;
    if (XGetGeometry(p.display, p.xWindow, &root, &x, &y, &width, &height, &border, &depth) == 0 ||
        XTranslateCoordinates(p.display, p.xWindow, root, 0, 0, &x, &y, &child) == 0)
        return;
    Rectangle<int> const& bounds = GetBounds();
    // An empty window keeps its bounds: its X window only waits, unmapped, at one pixel.
    if (bounds.GetWidth() <= 0 || bounds.GetHeight() <= 0)
        return;
    int32_t const scale = std::max(1, GetScale());
    int const x0 = ToScreenPoints(x - p.originX, scale);
    int const y0 = ToScreenPoints(y - p.originY, scale);
    Rectangle<int> const now{x0, y0, x0 + static_cast<int>(width) / scale, y0 + static_cast<int>(height) / scale};
    if (now == bounds)
        return;
    bool const moved = now.x0 != bounds.x0 || now.y0 != bounds.y0;
    if (moved)
        UpdateDisplayMetrics(now);
    else
        SetMetrics(now, GetPPIOnMainThread(), GetScale());
}

void GfxWindowLinux::ProcessEvents() {
    Display* display = pimpl->display;
    // The connection is every window's: each event goes to the window it names.
    std::unordered_map<unsigned long, GfxWindowLinux*> const& windows = GetWindows();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        auto const found = windows.find(event.xany.window);
        if (found != windows.end())
            found->second->HandleEvent(event);
    }
    for (auto const& [id, window] : windows) {
        // A child view's bounds are the rectangle it was given.
        if (window->pimpl->configured && !window->IsChildView())
            window->ReadGeometry();
        window->pimpl->configured = false;
    }
}

void GfxWindowLinux::HandleEvent(_XEvent const& event) {
    Pimpl& p = *pimpl;
    switch (event.type) {
    case ConfigureNotify:
        p.configured = true;
        break;
    case Expose:
        // The last of a run of rectangles: one frame paints them all.
        if (event.xexpose.count == 0)
            NoteExposure();
        break;
    case FocusIn:
        hasFocus = true;
        break;
    case FocusOut:
        hasFocus = false;
        break;
    case MapNotify:
        minimized = false;
        break;
    case UnmapNotify:
        // Unmapped by someone else while meant to be shown: iconified.
        minimized = p.mapped;
        break;
    case ClientMessage:
        if (event.xclient.message_type == p.wmProtocols && static_cast<Atom>(event.xclient.data.l[0]) == p.wmDeleteWindow) {
            closed = true;
            Hide();
        }
        break;
    default:
        break;
    }
}

}  // namespace kesh
