#include <algorithm>

#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/fingerprint/internal.hpp"

namespace lumrik::fingerprint {

const std::array<MediaDeviceItem, 11> VideoInputDeviceTemplates = {{
    {"video_integrated_camera_001", "Integrated Camera (0968:27000)",
     "group_integrated_camera_001"},
    {"video_usb_camera_001", "USB Camera", "group_usb_camera_001"},
    {"video_hd_webcam_001", "HD Webcam", "group_hd_webcam_001"},
    {"video_usb2_uvc_webcam_001", "USB2.0 HD UVC WebCam", "group_usb2_uvc_webcam_001"},
    {"video_usb_video_device_001", "USB Video Device", "group_usb_video_device_001"},
    {"video_logitech_c270_001", "Logitech HD Webcam C270", "group_logitech_c270_001"},
    {"video_logitech_c920_001", "Logitech HD Pro Webcam C920", "group_logitech_c920_001"},
    {"video_lifecam_hd3000_001", "Microsoft LifeCam HD-3000", "group_lifecam_hd3000_001"},
    {"video_snap_camera_001", "Snap Camera", "group_snap_camera_001"},
    {"video_droidcam_source_001", "DroidCam Source", "group_droidcam_source_001"},
    {"video_manycam_virtual_webcam_001", "ManyCam Virtual Webcam",
     "group_manycam_virtual_webcam_001"},
}};

const std::array<MediaDeviceItem, 14> AudioInputDeviceTemplates = {{
    {"mic_realtek_array_001", "Microphone Array (Realtek(R) Audio)", "group_realtek_audio_001"},
    {"mic_usb_headset_001", "Headset Microphone (USB Audio Device)", "group_usb_headset_001"},
    {"mic_bluetooth_headset_001", "Headset (WH-1000XM4 Hands-Free AG Audio)",
     "group_bluetooth_headset_001"},
    {"mic_virtual_cable_001", "CABLE Output (VB-Audio Virtual Cable)", "group_vb_audio_cable_001"},
    {"mic_realtek_single_001", "Microphone (Realtek(R) Audio)", "group_realtek_audio_001"},
    {"mic_realtek_headset_001", "Headset Microphone (Realtek(R) Audio)", "group_realtek_audio_001"},
    {"mic_usb_audio_device_001", "Microphone (USB Audio Device)", "group_usb_audio_device_001"},
    {"mic_logitech_c920_001", "Microphone (Logitech HD Pro Webcam C920)",
     "group_logitech_c920_001"},
    {"mic_hd_webcam_001", "Microphone (HD Webcam)", "group_hd_webcam_001"},
    {"mic_intel_sst_array_001",
     "Microphone Array (Intel(R) Smart Sound Technology for Digital Microphones)",
     "group_intel_sst_audio_001"},
    {"mic_line_in_realtek_001", "Line In (Realtek(R) Audio)", "group_realtek_audio_001"},
    {"mic_stereo_mix_realtek_001", "Stereo Mix (Realtek(R) Audio)", "group_realtek_audio_001"},
    {"mic_voicemeeter_output_001", "VoiceMeeter Output (VB-Audio VoiceMeeter VAIO)",
     "group_voicemeeter_vaio_001"},
    {"mic_manycam_virtual_001", "ManyCam Virtual Microphone", "group_manycam_virtual_audio_001"},
}};

const std::array<MediaDeviceItem, 12> AudioOutputDeviceTemplates = {{
    {"speaker_realtek_001", "Speakers (Realtek(R) Audio)", "group_realtek_audio_001"},
    {"headphones_realtek_001", "Headphones (Realtek(R) Audio)", "group_realtek_audio_001"},
    {"headset_usb_001", "Headset Earphone (USB Audio Device)", "group_usb_headset_001"},
    {"speaker_nvidia_001", "NVIDIA High Definition Audio", "group_nvidia_audio_001"},
    {"speaker_usb_audio_device_001", "Speakers (USB Audio Device)", "group_usb_audio_device_001"},
    {"headphones_bluetooth_stereo_001", "Headphones (WH-1000XM4 Stereo)",
     "group_bluetooth_headset_001"},
    {"headset_bluetooth_handsfree_001", "Headset (WH-1000XM4 Hands-Free AG Audio)",
     "group_bluetooth_headset_001"},
    {"speaker_amd_hd_audio_001", "AMD High Definition Audio Device", "group_amd_audio_001"},
    {"speaker_intel_display_audio_001", "Intel(R) Display Audio", "group_intel_display_audio_001"},
    {"speaker_virtual_cable_001", "CABLE Input (VB-Audio Virtual Cable)",
     "group_vb_audio_cable_001"},
    {"speaker_voicemeeter_input_001", "VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)",
     "group_voicemeeter_vaio_001"},
    {"speaker_realtek_digital_001", "Realtek Digital Output (Realtek(R) Audio)",
     "group_realtek_audio_001"},
}};

int ClampMediaDeviceCount(int count, int minimum, int maximum) {
  return std::clamp(count, minimum, maximum);
}

std::vector<MediaDeviceItem> RandomMediaDeviceItems(std::span<const MediaDeviceItem> templates,
                                                    int count, Random& rng) {
  if (count <= 0) return {};
  std::size_t n = std::min(static_cast<std::size_t>(count), templates.size());
  std::vector<std::size_t> perm = rng.Perm(templates.size());
  std::vector<MediaDeviceItem> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(templates[perm[i]]);
  return out;
}

std::vector<MediaDeviceItem> BuildAudioMediaDeviceItems(std::vector<MediaDeviceItem> chosen,
                                                        std::string_view default_prefix,
                                                        std::string_view communications_prefix) {
  if (chosen.empty()) return {};
  const MediaDeviceItem& primary = chosen.front();
  std::vector<MediaDeviceItem> out;
  out.reserve(chosen.size() + 2);
  out.push_back({"default", std::string(default_prefix) + primary.label, primary.group_id});
  out.push_back(
      {"communications", std::string(communications_prefix) + primary.label, primary.group_id});
  for (auto& item : chosen) out.push_back(std::move(item));
  return out;
}

MediaDevicesPart BuildMediaDevices(const MediaDevicesSettings& settings, Random& rng) {
  int microphones = ClampMediaDeviceCount(settings.AudioInputCount, 0, kMaxAudioInputDevices);
  int speakers = ClampMediaDeviceCount(settings.AudioOutputCount, 0, kMaxAudioOutputDevices);
  int cameras = ClampMediaDeviceCount(settings.VideoInputCount, 0, kMaxVideoInputDevices);

  MediaDevicesPart part;
  if (!settings.Enable) return part;
  part.video_inputs = RandomMediaDeviceItems(VideoInputDeviceTemplates, cameras, rng);
  part.audio_inputs = BuildAudioMediaDeviceItems(
      RandomMediaDeviceItems(AudioInputDeviceTemplates, microphones, rng), kDefaultDevicePrefix,
      kCommunicationsDevicePrefix);
  part.audio_outputs =
      BuildAudioMediaDeviceItems(RandomMediaDeviceItems(AudioOutputDeviceTemplates, speakers, rng),
                                 kDefaultDevicePrefix, kCommunicationsDevicePrefix);
  part.enable = true;
  return part;
}

}  // namespace lumrik::fingerprint
