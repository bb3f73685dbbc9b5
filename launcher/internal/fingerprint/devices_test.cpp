#include <gtest/gtest.h>

#include <set>

#include "launcher/internal/fingerprint/fingerprint.hpp"

namespace lumrik::fingerprint {
namespace {

template <std::size_t N>
bool IsTemplate(const std::array<MediaDeviceItem, N>& templates, const MediaDeviceItem& item) {
  return std::find(templates.begin(), templates.end(), item) != templates.end();
}

// The chosen devices of an audio list, after checking its two leading entries.
template <std::size_t N>
std::vector<MediaDeviceItem> CheckAudioList(const std::vector<MediaDeviceItem>& list,
                                            const std::array<MediaDeviceItem, N>& templates) {
  if (list.empty()) return {};
  EXPECT_GE(list.size(), 3u);
  if (list.size() < 3) return {};
  const MediaDeviceItem& primary = list[2];
  EXPECT_EQ(list[0], (MediaDeviceItem{"default", "Default - " + primary.label, primary.group_id}));
  EXPECT_EQ(list[1], (MediaDeviceItem{"communications", "Communications - " + primary.label,
                                      primary.group_id}));
  std::vector<MediaDeviceItem> chosen(list.begin() + 2, list.end());
  std::set<std::string> ids;
  for (const auto& item : chosen) {
    EXPECT_TRUE(IsTemplate(templates, item)) << item.device_id;
    ids.insert(item.device_id);
  }
  EXPECT_EQ(ids.size(), chosen.size()) << "a template occurs twice";
  return chosen;
}

TEST(MediaDevicesTest, CountsAreClampedAndListsShaped) {
  struct Case {
    bool enable;
    int mics, speakers, cameras;
    std::size_t want_inputs, want_outputs, want_cameras;
  };
  const Case cases[] = {
      {true, 9, 9, 9, 6, 6, 3},     // two leading entries and 4 devices; 3 cameras
      {true, 0, 0, 0, 0, 0, 0},     // enabled with nothing chosen
      {true, -3, -1, -5, 0, 0, 0},  // negatives count as none
      {true, 1, 2, 3, 3, 4, 3},    {true, 4, 4, 3, 6, 6, 3},
      {false, 9, 9, 9, 0, 0, 0},   {false, 1, 1, 1, 0, 0, 0},
  };
  Random rng(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.enable << " " << c.mics << "/" << c.speakers << "/" << c.cameras);
    MediaDevicesPart part = BuildMediaDevices({.Enable = c.enable,
                                               .AudioInputCount = c.mics,
                                               .AudioOutputCount = c.speakers,
                                               .VideoInputCount = c.cameras},
                                              rng);
    EXPECT_EQ(part.enable, c.enable);
    EXPECT_EQ(part.audio_inputs.size(), c.want_inputs);
    EXPECT_EQ(part.audio_outputs.size(), c.want_outputs);
    ASSERT_EQ(part.video_inputs.size(), c.want_cameras);
    CheckAudioList(part.audio_inputs, AudioInputDeviceTemplates);
    CheckAudioList(part.audio_outputs, AudioOutputDeviceTemplates);
    std::set<std::string> camera_ids;
    for (const auto& item : part.video_inputs) {
      EXPECT_TRUE(IsTemplate(VideoInputDeviceTemplates, item)) << item.device_id;
      camera_ids.insert(item.device_id);
    }
    EXPECT_EQ(camera_ids.size(), part.video_inputs.size());
  }
}

TEST(MediaDevicesTest, EveryTemplateCanBeChosen) {
  // An off-by-one in the draw would never pick the last rows.
  Random rng(3);
  std::set<std::string> mics, speakers, cameras;
  for (int i = 0; i < 400; ++i) {
    MediaDevicesPart part = BuildMediaDevices(
        {.Enable = true, .AudioInputCount = 1, .AudioOutputCount = 1, .VideoInputCount = 1}, rng);
    mics.insert(part.audio_inputs.at(2).device_id);
    speakers.insert(part.audio_outputs.at(2).device_id);
    cameras.insert(part.video_inputs.at(0).device_id);
  }
  EXPECT_EQ(mics.size(), AudioInputDeviceTemplates.size());
  EXPECT_EQ(speakers.size(), AudioOutputDeviceTemplates.size());
  EXPECT_EQ(cameras.size(), VideoInputDeviceTemplates.size());
}

}  // namespace
}  // namespace lumrik::fingerprint
