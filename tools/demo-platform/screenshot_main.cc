// zel-demo-screenshot: saves the whole screen of $DISPLAY as a PNG once something is drawn on it
// and the picture has stopped changing, for runs of the demo on a machine without a display.
//
//   zel-demo-screenshot OUT.png [SECONDS]
//
// Waits at most SECONDS (default 120) for a settled picture; exits 1 when the screen stayed empty.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

GdkPixbuf* capture() {
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
  const gsize size = gdk_pixbuf_get_byte_length(a);
  return size == gdk_pixbuf_get_byte_length(b) &&
         std::memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b), size) == 0;
}

// Whether anything but one flat colour is on the screen.
bool has_content(GdkPixbuf* image) {
  const guint8* p = gdk_pixbuf_read_pixels(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      if (std::memcmp(p + y * stride + x * channels, p, 3) != 0) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: zel-demo-screenshot OUT.png [SECONDS]\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "zel-demo-screenshot: no display\n");
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(argc == 3 ? std::atoi(argv[2]) : 120);
  GdkPixbuf* last = nullptr;
  int unchanged = 0;
  // Settled: content, and the same picture over three captures a second apart.
  while (std::chrono::steady_clock::now() < deadline && unchanged < 2) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    GdkPixbuf* now = capture();
    if (now == nullptr) continue;
    unchanged = last != nullptr && has_content(now) && same_pixels(last, now) ? unchanged + 1 : 0;
    if (last) g_object_unref(last);
    last = now;
  }
  if (last == nullptr || !has_content(last)) {
    std::fprintf(stderr, "zel-demo-screenshot: nothing was drawn on the screen\n");
    return 1;
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(last, argv[1], "png", &error, nullptr);
  if (!saved) std::fprintf(stderr, "zel-demo-screenshot: %s\n", error->message);
  g_object_unref(last);
  return saved ? 0 : 1;
}
