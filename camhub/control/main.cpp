// camhub: main application of the camera processor.
#include "camhub/control/slots.h"
#include "camhub/control/startup.h"
#include "camhub/media/photo.h"

int main(int argc, char** argv) {
  photo_after_capture = camhub_slots.sm_after_capture;  // before any thread
  return camhub_main(argc, argv, camhub_slots);
}
