// The wiring table of the camhub program. Fill a slot by replacing its
// nullptr with the function declared in slots.h.
#include "camhub/control/slots.h"

// Binds each slot to the function that fills it, as one constant table that is handed to start-up
// by reference. The designated initialisers have to stay in the order in which Slots declares its
// members, and a member left out would become nullptr, which start-up takes for an empty slot. The
// rows of state_handlers have no designators: position alone decides, so a row's place must equal
// the number of its state. Rows 2 and 3 both hold sm_sync, for example, and a row inserted above
// them would shift every later state to a wrong handler.
const Slots camhub_slots = {
    .boot_tags_load = boot_tags_load,
    .warning_led_mutex_init = warning_led_mutex_init,
    .warning_led_start = warning_led_start,
    .config_partition_mounted = config_partition_mounted,
    .wdm_reboot_check = wdm_reboot_check,
    .cap_error_reboot_check = cap_error_reboot_check,
    .config_load = config_load,
    .version_file_log = version_file_log,
    .read_temperature = read_temperature,
    .led_off = led_off,

    .sd_reclaim_from_modem = sd_reclaim_from_modem,
    .logs_archive_to_sd = logs_archive_to_sd,
    .move_secondary_to_primary = move_secondary_to_primary,

    .multishot_thread = multishot_thread,
    .capture_top_half_thread = capture_top_half_thread,
    .sensor_deinit_thread = sensor_deinit_thread,
    .led_manager_thread = led_manager_thread,
    .mcu_manager_thread = mcu_manager_thread,
    .modem_manager_thread = modem_manager_thread,
    .capture_thread = capture_thread,
    .sd_monitor_thread = sd_monitor_thread,
    .f2_jpeg = f2_jpeg,
    .modem_sync_timeout_thread = modem_sync_timeout_thread,
    .instant_request_thread = instant_request_thread,

    .state_handlers = {
        /* STATE_UNKNOWN          */ nullptr,
        /* STATE_FIRSTBOOT        */ sm_firstboot,
        /* STATE_SYNC             */ sm_sync,
        /* STATE_SYNCDAILY        */ sm_sync,
        /* STATE_CAPTUREDETECTION */ sm_capture_detection,
        /* STATE_CAPTURETIMELAPSE */ sm_capture_timelapse,
        /* STATE_CAPTURETEST      */ sm_capture_test,
        /* STATE_INSTANTREQUEST   */ sm_instant_request,
        /* STATE_INIT             */ sm_init,
        /* STATE_POWERDOWN        */ sm_powerdown,
    },

    .sm_after_capture = sm_after_capture,

    .save_last_file_fldr_val = save_last_file_fldr_val,
    .finish_photo_capture = finish_photo_capture,
    .finish_video_capture = finish_video_capture,
    .record_av = record_av,
};
