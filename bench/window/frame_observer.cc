#include "frame_observer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

namespace zel::bench {

namespace {

// A sample counts as changed when one of its channels moved by more than this (out of 255):
// smoothing and dithering of the same picture stay below it.
constexpr int kChannelTolerance = 40;
// A frame differs visibly from another when more samples than this changed: a line of text
// changes several times as many, a blinking caret a fraction.
constexpr std::size_t kVisibleSamples = 24;

bool channel_differs(std::uint32_t a, std::uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int x = static_cast<int>((a >> shift) & 0xff), y = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(x - y) > kChannelTolerance) return true;
  }
  return false;
}

std::size_t changed_samples(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::size_t changed = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) changed += channel_differs(a[i], b[i]);
  return changed;
}

// Drawn content: where the screen differs from the empty one, more than one colour. A window that
// only cleared its area to its background, before its page painted, shows one.
bool shows_content(const std::vector<std::uint32_t>& frame, const std::vector<std::uint32_t>& empty) {
  std::unordered_map<std::uint32_t, std::size_t> colours;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < std::min(frame.size(), empty.size()); ++i) {
    if (!channel_differs(frame[i], empty[i])) continue;
    ++changed;
    ++colours[frame[i] & 0xf0f0f0];  // near colours together: a gradient of the background is one
  }
  std::size_t dominant = 0;
  for (const auto& [colour, count] : colours) dominant = std::max(dominant, count);
  return changed - dominant > kVisibleSamples;
}

}  // namespace

struct FrameObserver::Connection {
  Display* display = nullptr;
  Window root = 0;
  Damage damage = 0;
  int damage_event = 0;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
};

FrameObserver::FrameObserver(const std::string& display) : x_(new Connection) {
  x_->display = XOpenDisplay(display.c_str());
  if (!x_->display) {
    delete x_;
    throw std::runtime_error("cannot open display " + display);
  }
  int error_base = 0;
  if (!XDamageQueryExtension(x_->display, &x_->damage_event, &error_base)) {
    XCloseDisplay(x_->display);
    delete x_;
    throw std::runtime_error("the display has no damage extension");
  }
  const int screen = DefaultScreen(x_->display);
  x_->root = RootWindow(x_->display, screen);
  width_ = DisplayWidth(x_->display, screen);
  height_ = DisplayHeight(x_->display, screen);
  // Shared memory spares a copy of the whole screen through the socket after every drawing, which
  // would take time from the programs being watched; a display on another machine goes without.
  if (XShmQueryExtension(x_->display)) {
    x_->image = XShmCreateImage(x_->display, DefaultVisual(x_->display, screen), DefaultDepth(x_->display, screen),
                                ZPixmap, nullptr, &x_->shm, static_cast<unsigned>(width_),
                                static_cast<unsigned>(height_));
    if (x_->image) {
      x_->shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(x_->image->bytes_per_line) * height_,
                             IPC_CREAT | 0600);
      x_->shm.shmaddr = x_->image->data = static_cast<char*>(shmat(x_->shm.shmid, nullptr, 0));
      x_->shm.readOnly = False;
      x_->shared = x_->shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(x_->display, &x_->shm);
      XSync(x_->display, False);
      // Gone once both sides let go, even if this process is killed.
      shmctl(x_->shm.shmid, IPC_RMID, nullptr);
      if (!x_->shared) {
        x_->image->data = nullptr;
        XDestroyImage(x_->image);
        x_->image = nullptr;
      }
    }
  }
  x_->damage = XDamageCreate(x_->display, x_->root, XDamageReportNonEmpty);
  XSync(x_->display, False);
}

FrameObserver::~FrameObserver() {
  XDamageDestroy(x_->display, x_->damage);
  if (x_->shared) {
    XShmDetach(x_->display, &x_->shm);
    XSync(x_->display, False);
    shmdt(x_->shm.shmaddr);
    x_->image->data = nullptr;
    XDestroyImage(x_->image);
  }
  XCloseDisplay(x_->display);
  delete x_;
}

std::vector<std::uint32_t> FrameObserver::grab() {
  XImage* image = x_->image;
  if (x_->shared) {
    XShmGetImage(x_->display, x_->root, image, 0, 0, AllPlanes);
  } else {
    image = XGetImage(x_->display, x_->root, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                      AllPlanes, ZPixmap);
  }
  std::vector<std::uint32_t> pixels;
  if (!image) return pixels;
  pixels.reserve(static_cast<std::size_t>(width_ / 2) * (height_ / 2));
  for (int y = 0; y < height_ - 1; y += 2) {
    const char* row = image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
    for (int x = 0; x < width_ - 1; x += 2) {
      if (image->bits_per_pixel == 32)
        pixels.push_back(reinterpret_cast<const std::uint32_t*>(row)[x] & 0xffffff);
      else
        pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xffffff);
    }
  }
  if (!x_->shared) XDestroyImage(image);
  return pixels;
}

bool FrameObserver::same(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) const {
  return changed_samples(a, b) <= kVisibleSamples;
}

void FrameObserver::take_empty() { empty_ = grab(); }

bool FrameObserver::wait_empty(Clock::time_point deadline) {
  while (!same(grab(), empty_)) {
    if (Clock::now() >= deadline) return false;
    take_events(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
  clear();
  return true;
}

void FrameObserver::take_events(Clock::time_point deadline) {
  while (true) {
    if (XPending(x_->display) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      pollfd fd{ConnectionNumber(x_->display), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left)) <= 0) return;
    }
    const Clock::time_point drawn = Clock::now();
    bool damaged = false;
    while (XPending(x_->display) > 0) {
      XEvent event;
      XNextEvent(x_->display, &event);
      if (event.type == x_->damage_event + XDamageNotify) damaged = true;
    }
    if (!damaged) continue;
    ++drawings_;
    // Cleared before the screen is taken: a drawing that lands meanwhile is reported again.
    XDamageSubtract(x_->display, x_->damage, None, None);
    std::vector<std::uint32_t> pixels = grab();
    if (!first_drawn_ && shows_content(pixels, empty_)) first_drawn_ = drawn;
    // Only visible changes are kept: a blinking caret would otherwise fill memory with copies.
    if (frames_.empty() || !same(frames_.back().pixels, pixels)) {
      frames_.push_back({drawn, std::move(pixels)});
      last_change_ = drawn;
    }
  }
}

void FrameObserver::watch_until(Clock::time_point deadline) { take_events(deadline); }

bool FrameObserver::watch_until_still(std::chrono::milliseconds quiet, Clock::time_point deadline) {
  while (true) {
    const auto now = Clock::now();
    if (first_drawn_ && now >= last_change_ + quiet) return true;
    if (now >= deadline) return false;
    // Before the first content, in slices: take_events runs to its deadline, and the first frame
    // must end the wait a second after it, not at the deadline.
    take_events(std::min(deadline, (first_drawn_ ? last_change_ : now) + quiet));
  }
}

std::optional<FrameObserver::Clock::time_point> FrameObserver::first_drawn() const { return first_drawn_; }

std::optional<FrameObserver::Clock::time_point> FrameObserver::first_final() const {
  if (frames_.empty()) return std::nullopt;
  const auto& last = frames_.back().pixels;
  std::size_t first = frames_.size() - 1;
  while (first > 0 && same(frames_[first - 1].pixels, last)) --first;
  return frames_[first].drawn;
}

std::vector<std::pair<FrameObserver::Clock::time_point, std::size_t>> FrameObserver::timeline() const {
  std::vector<std::pair<Clock::time_point, std::size_t>> out;
  for (const Frame& frame : frames_) out.emplace_back(frame.drawn, changed_samples(frame.pixels, frames_.back().pixels));
  return out;
}

bool FrameObserver::save(const std::filesystem::path& file) { return write(file, grab()); }

bool FrameObserver::save_frames(const std::filesystem::path& folder, const std::string& stem) const {
  bool saved = true;
  for (std::size_t i = 0; i < frames_.size(); ++i)
    saved = write(folder / (stem + "-" + std::to_string(i) + ".ppm"), frames_[i].pixels) && saved;
  return saved;
}

bool FrameObserver::write(const std::filesystem::path& file, const std::vector<std::uint32_t>& pixels) const {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return false;
  std::fprintf(out, "P6\n%d %d\n255\n", width_ / 2, height_ / 2);
  for (const std::uint32_t pixel : pixels) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8),
                                  static_cast<unsigned char>(pixel)};
    std::fwrite(rgb, 1, 3, out);
  }
  return std::fclose(out) == 0;
}

}  // namespace zel::bench
