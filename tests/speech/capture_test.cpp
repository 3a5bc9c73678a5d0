// Capture from a private PulseAudio server: a null sink "sys" stands for what the computer plays
// (captured from its monitor), a one-channel null sink "micfeed" with a remap source "mic" on its
// monitor stands for the microphone. A spoken clip played into either must come back, resampled
// from the devices' own 44.1 kHz to 16 kHz, matching the clip by cross-correlation.
#include <gtest/gtest.h>

#include "app/foundation/paths.h"
#include "app/speech/audio.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Recording {
  std::mutex mutex;
  std::vector<float> samples;
  AudioSink sink() {
    return [this](std::span<const float> b) {
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), b.begin(), b.end());
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  std::vector<float> copy() {
    std::lock_guard lock(mutex);
    return samples;
  }
};

struct SoundRig {
  test::TempEnv env;
  test::SoundServer server{{"module-null-sink sink_name=sys", "module-null-sink sink_name=micfeed channels=1",
                            "module-remap-source source_name=mic master=micfeed.monitor "
                            "source_properties=device.description=Test-Microphone"}};
  fs::path clip = env.root() / "hello16k.wav";
  SoundRig() {
    EXPECT_TRUE(server.ready());
    EXPECT_TRUE(server.pactl("set-default-sink sys"));
    EXPECT_TRUE(server.pactl("set-default-source mic"));
    EXPECT_TRUE(test::make_speech_clip(clip));
  }

  // Plays the clip into `sink` while `source` records, and compares. A player that was not given
  // the processor in time underruns and the server plays silence in its place: that playback says
  // nothing of the capture, so it is played again. paplay -v says "Stream started." each time its
  // stream (re)starts after filling its buffer: more than once means a gap in the middle (the one
  // underrun at the end, when the file runs out, is no gap).
  test::ClipMatch play_and_compare(const CaptureSource& source, const std::string& sink) {
    const auto clip_samples = test::read_wav_s16(clip);
    test::ClipMatch match;
    std::string last_played;
    for (int attempt = 0; attempt < 4; ++attempt) {
      Recording got;
      auto capture = start_capture(source, got.sink());
      EXPECT_TRUE(capture.has_value()) << (capture ? "" : capture.error());
      if (!capture) return {};
      const std::string played =
          test::capture("LC_ALL=C /usr/bin/paplay -v --latency-msec=1000 -d '" + sink + "' '" + clip.string() + "' 2>&1");
      // Everything played has arrived once the recording is a little longer than the clip.
      EXPECT_TRUE(test::eventually([&] { return got.size() > clip_samples.size() + 16'000; }, 30s));
      stop_capture(*capture);
      EXPECT_EQ(capture->lost_sound(), 0u);
      match = test::match_clip(clip_samples, got.copy());
      size_t starts = 0;
      for (size_t at = played.find("Stream started."); at != std::string::npos; at = played.find("Stream started.", at + 1))
        ++starts;
      if (starts == 1) return match;
      last_played = played;
    }
    ADD_FAILURE() << "every playback into " << sink << " had a gap:\n" << last_played;
    return match;
  }
};

TEST(Capture, MicrophoneAndSystemSoundComeBackAsTheClip) {
  SoundRig rig;
  struct Case {
    const char* name;
    CaptureSource source;
    std::string sink;
  };
  const Case cases[] = {
      {"default input records the microphone", CaptureSource::microphone(), "micfeed"},
      {"loopback records the default output's monitor", CaptureSource::system_sound(), "sys"},
      {"a named microphone", CaptureSource::named("Test-Microphone"), "micfeed"},
      {"an unplugged named microphone falls back to the default input", CaptureSource::named("Unplugged USB Mic"), "micfeed"},
  };
  for (const auto& c : cases) {
    const auto match = rig.play_and_compare(c.source, c.sink);
    EXPECT_GE(match.pieces, 10u) << c.name;
    EXPECT_GE(match.matched_share, 0.6) << c.name;
    EXPECT_NEAR(match.median_gain, 1.0, 0.1) << c.name;
  }
  // The other device hears nothing of it.
  Recording mic;
  auto capture = start_capture(CaptureSource::microphone(), mic.sink());
  ASSERT_TRUE(capture.has_value());
  const pid_t player = test::spawn({"/usr/bin/paplay", "--latency-msec=200", "-d", "sys", rig.clip.string()});
  EXPECT_EQ(test::wait_exit(player, 60s), 0);
  EXPECT_TRUE(test::eventually([&] { return mic.size() > 32'000; }, 30s));
  stop_capture(*capture);
  float peak = 0;
  for (float v : mic.copy()) peak = std::max(peak, std::abs(v));
  EXPECT_LT(peak, 0.001f);
}

TEST(Capture, NoSoundServerFailsTheStartWithoutHanging) {
  test::TempEnv env;  // its runtime folder holds no sound server
  Recording got;
  auto capture = start_capture(CaptureSource::microphone(), got.sink());
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), "no audio device");
  EXPECT_NE(test::read_file(local_data_dir() / "nubix.log").find("audio: "), std::string::npos);
}

TEST(Capture, StopEndsTheThreadEvenAfterTheServerWentAway) {
  test::TempEnv env;
  Recording got;
  std::optional<AudioCapture> capture;
  {
    test::SoundServer server({"module-null-sink sink_name=sys"});
    ASSERT_TRUE(server.ready());
    auto started = start_capture(CaptureSource::system_sound(), got.sink());
    ASSERT_TRUE(started.has_value()) << started.error();
    capture = std::move(*started);
    EXPECT_TRUE(test::eventually([&] { return got.size() > 1'600; }, 30s));
  }
  stop_capture(*capture);
  stop_capture(*capture);  // again: nothing to do
  SUCCEED();
}

}  // namespace
