// What a person in front of the screen sees of a window's start, watched from outside the program:
// an X client that is told of every drawing on the screen (the damage extension), takes the
// screen after each one, and keeps it at half resolution with the instant it was drawn. The
// program under watch needs nothing of its own for it, so the product binary can be timed as it
// ships, beside any other program on the same display.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel::bench {

class FrameObserver {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `display`; throws std::runtime_error when it cannot, or when the server lacks
  // the damage extension.
  explicit FrameObserver(const std::string& display);
  ~FrameObserver();
  FrameObserver(const FrameObserver&) = delete;
  FrameObserver& operator=(const FrameObserver&) = delete;

  // Takes the screen as it is now as the empty screen that later frames are held against.
  void take_empty();
  // Waits until the screen looks like the empty one again (the last window is gone); false when
  // it did not before `deadline`.
  bool wait_empty(Clock::time_point deadline);
  // Forgets the frames seen so far.
  void clear() {
    frames_.clear();
    first_drawn_.reset();
    drawings_ = 0;
  }

  // Takes in what is drawn until `deadline`.
  void watch_until(Clock::time_point deadline);
  // Takes in what is drawn until the screen has not changed visibly for `quiet` and something was
  // drawn; false when `deadline` came first. A change within the tolerance (a blinking caret)
  // keeps it quiet.
  bool watch_until_still(std::chrono::milliseconds quiet, Clock::time_point deadline);

  // The first frame that shows drawn content: more than one colour where the empty screen was.
  std::optional<Clock::time_point> first_drawn() const;
  // The first frame from which the screen stays as it is at the end, within the tolerance: the
  // finished screen, the one its user can act on.
  std::optional<Clock::time_point> first_final() const;
  // How many frames were taken in.
  std::size_t frame_count() const { return frames_.size(); }
  // How many times something was drawn on the screen, whether or not it changed what the screen shows.
  std::size_t drawings() const { return drawings_; }

  // Each kept frame: when it was drawn, and how many samples differ from the last one.
  std::vector<std::pair<Clock::time_point, std::size_t>> timeline() const;

  // Writes the current screen (at half resolution) as a binary PPM picture.
  bool save(const std::filesystem::path& file);
  // Writes each kept frame so, as `stem`-N.ppm in `folder`.
  bool save_frames(const std::filesystem::path& folder, const std::string& stem) const;

 private:
  struct Frame {
    Clock::time_point drawn;
    std::vector<std::uint32_t> pixels;
  };
  void take_events(Clock::time_point deadline);
  std::vector<std::uint32_t> grab();
  bool write(const std::filesystem::path& file, const std::vector<std::uint32_t>& pixels) const;
  bool same(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) const;

  struct Connection;
  Connection* x_ = nullptr;
  int width_ = 0, height_ = 0;
  std::vector<std::uint32_t> empty_;
  std::vector<Frame> frames_;
  std::optional<Clock::time_point> first_drawn_;
  std::size_t drawings_ = 0;
  Clock::time_point last_change_{};
};

}  // namespace zel::bench
