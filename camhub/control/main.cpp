// camhub: main application of the camera processor.
#include "camhub/control/slots.h"
#include "camhub/control/startup.h"
#include "camhub/media/capture.h"
#include "camhub/media/naming.h"
#include "camhub/media/photo.h"

int main(int argc, char** argv) {
  // Entries of other modules, handed over before any thread.
  photo_after_capture = camhub_slots.sm_after_capture;
  capture_deps.save_last_file_fldr_val = camhub_slots.save_last_file_fldr_val;
  media_counter_valid_flag = &media_counter_valid;  // the numbering's own record of a rebuild
  capture_deps.finish_photo_capture = camhub_slots.finish_photo_capture;
  capture_deps.finish_video_capture = camhub_slots.finish_video_capture;
  capture_deps.record_av = camhub_slots.record_av;
  return camhub_main(argc, argv, camhub_slots);
}
