/* The media-changer handler (th__): drives a SCSI medium changer through
 * the device layer: opens it, learns its element layout, names elements,
 * turns device-layer failures into its own codes, and reads element
 * status, moves media, identifies drives, sends volume tags, reserves
 * elements, works the ports and writes to the front panel. Handles (0 to
 * 39) belong to the thread that opened them. */
#ifndef KD_CORE_DEVICES_CHANGER_HANDLER_H
#define KD_CORE_DEVICES_CHANGER_HANDLER_H

#include <stdint.h>

#include "core/devices/devices.h"

/* Version returned by th__init. */
#define TH_VERSION 100

/* Codes of the facility "th" ("SCSI library"). */
#define TH_ERRORS(X) \
    X(TH_ERR_DEVICE_NOT_OPEN, 0x20008201, "device not open") \
    X(TH_ERR_DEVICE_ALREADY_OPEN, 0x20008202, "device already open") \
    X(TH_ERR_BAD_DEVICE_HANDLE, 0x20008203, "bad device handle") \
    X(TH_ERR_MAX_OPEN, 0x20008204, "max devs already open") \
    X(TH_ERR_NO_MEMORY, 0x20008205, "could not alloc required memory") \
    X(TH_ERR_UNSUPPORTED_INTERFACE, 0x20008206, "unsupported interface") \
    X(TH_ERR_UNRECOGNIZED_MODE_PARAMETER, 0x20008207, "unrecognized mode parameter") \
    X(TH_ERR_NOT_SUPPORTED, 0x20008208, "op not supported by this dev or i/f") \
    X(TH_ERR_BAD_ELEMENT_TYPE, 0x20008209, "unrecognized or unsupported element type") \
    X(TH_ERR_BAD_ELEMENT, 0x2000820a, "invalid element address") \
    X(TH_ERR_MEDIA_TRANSPORT_ELEMENT_MISSING, 0x2000820b, "media transport element missing") \
    X(TH_ERR_IO_UNKNOWN, 0x2000820c, "10i in unknown condition") \
    X(TH_ERR_UNKNOWN_DRIVER_ERROR_CONDITION, 0x2000820e, "unknown (to driver) error condition") \
    X(TH_ERR_LIBIO, 0x2000820f, "i/o error reported by libio") \
    X(TH_ERR_BUSY, 0x20008210, "device busy") \
    X(TH_ERR_UNKNOWN_CHECK_CONDITION, 0x20008211, "unknown check condition") \
    X(TH_ERR_DEVICE_NOT_READY, 0x20008212, "device not ready") \
    X(TH_ERR_HARDWARE_ERROR, 0x20008213, "hardware error") \
    X(TH_ERR_ILLEGAL_REQUEST, 0x20008214, "illegal request") \
    X(TH_ERR_DEVICE_IS_OFFLINE, 0x20008215, "device is offline") \
    X(TH_ERR_QUIT, 0x20008216, "quit") \
    X(TH_ERR_BAD_TRANSPORT_ADDRESS, 0x20008217, "bad transport address") \
    X(TH_ERR_BAD_SOURCE_ADDRESS, 0x20008218, "bad source address") \
    X(TH_ERR_BAD_DESTINATION_ADDRESS, 0x20008219, "bad destination address") \
    X(TH_ERR_SOURCE_IS_EMPTY, 0x2000821a, "source is empty") \
    X(TH_ERR_DESTINATION_IS_FULL, 0x2000821b, "destination is full") \
    X(TH_ERR_DRIVE_DOOR_IS_CLOSED, 0x2000821c, "drive door is closed") \
    X(TH_ERR_DRIVE_DOOR_IS_OPEN, 0x2000821d, "drive door is open") \
    X(TH_ERR_TRANSPORT_ELEMENT_IS_FULL, 0x2000821f, "transport element is full") \
    X(TH_ERR_RESERVATION_CONFLICT, 0x20008220, "reservation conflict") \
    X(TH_ERR_TYPE_MISMATCH, 0x20008221, "device type did not match requested type") \
    X(TH_ERR_DEVICE_IS_INITIALIZING, 0x20008222, "device is initializing") \
    X(TH_ERR_IMPORT_EXPORT_DOOR_OPEN, 0x20008224, "import/export door is open") \
    X(TH_ERR_COVER_IS_OPEN, 0x20008225, "cover is open") \
    X(TH_ERR_DOOR_IS_OPEN, 0x20008226, "door is open") \
    X(TH_ERR_HOLDER_MISSING, 0x20008227, "cartridge holder is missing") \
    X(TH_ERR_UNKNOWN_CAPACITY, 0x20008228, "unknown capacity") \
    X(TH_ERR_PICK_ERROR_PROBLEM_GRIPPER, 0x20008229, "pick error (problem with gripper)") \
    X(TH_ERR_PUSH_ERROR, 0x2000822a, "push error") \
    X(TH_ERR_INTERNAL_FAILURE, 0x2000822b, "internal failure") \
    X(TH_ERR_UNKNOWN_STORAGE_ELEMENT_COUNT, 0x2000822c, "unknown storage element count") \
    X(TH_ERR_DVCID_CODE_SET, 0x2000822d, "bad code set in DVCID") \
    X(TH_ERR_DVCID_ID_TYPE, 0x2000822e, "bad id type in DVCID") \
    X(TH_ERR_DVCID_LENGTH, 0x2000822f, "bad length in DVCID") \
    X(TH_ERR_NO_DTE_ID, 0x20008230, "library does not report DTE ID info") \
    X(TH_ERR_MOVE_FAILURE, 0x2000823c, "move failure") \
    X(TH_ERR_MOTION_FAILURE, 0x2000823d, "motion failure") \
    X(TH_ERR_CARTRIDGE_NOT_PROPERLY_SEATED, 0x2000823e, "cartridge not properly seated") \
    X(TH_ERR_COULDN_T_PLACE_CARTRIDGE, 0x2000823f, "couldn't place cartridge") \
    X(TH_ERR_RETRACE_FAILURE, 0x20008240, "retrace failure") \
    X(TH_ERR_DOOR_CLOSE_FAILURE, 0x20008243, "door close failure") \
    X(TH_ERR_INVALID_RAM, 0x20008244, "invalid ram") \
    X(TH_ERR_MTE_TIMEOUT, 0x20008245, "mte timeout") \
    X(TH_ERR_INITIALIZATION_ERROR, 0x20008246, "initialization error") \
    X(TH_ERR_CALIBRATION_FAILURE, 0x20008247, "calibration failure") \
    X(TH_ERR_INSERT_CALIBRATION_TOOL, 0x20008248, "insert calibration tool") \
    X(TH_ERR_REMOVE_CALIBRATION_TOOL, 0x20008249, "remove calibration tool") \
    X(TH_ERR_UNRECOVERABLE_ERROR, 0x2000824a, "unrecoverable error") \
    X(TH_ERR_EJECT_FAILURE, 0x2000824b, "eject failure") \
    X(TH_ERR_COMMAND_ABORTED, 0x2000824c, "command aborted") \
    X(TH_ERR_PARMLIST_LEN_ERROR, 0x2000824d, "parmlist len error") \
    X(TH_ERR_ILLEGAL_OPERATION, 0x2000824e, "illegal operation") \
    X(TH_ERR_INVALID_CDB_FIELD, 0x2000824f, "invalid cdb field") \
    X(TH_ERR_INVALID_LUN, 0x20008250, "invalid lun") \
    X(TH_ERR_INVALID_PARMLIST, 0x20008251, "invalid parmlist") \
    X(TH_ERR_MTE_BOTH_SRC_AND_DST, 0x20008252, "mte is both src and dst") \
    X(TH_ERR_NO_TEMPORARY_STORAGE, 0x20008253, "no temporary storage") \
    X(TH_ERR_BAD_IDENTIFY_MSG, 0x20008254, "bad identify msg") \
    X(TH_ERR_CANT_DO_SEND_DIAG, 0x20008255, "cant do send diag") \
    X(TH_ERR_LOAD_UNLOAD_PREVENTED, 0x20008256, "load/unload prevented") \
    X(TH_ERR_MAGAZINE_ABSENT_OR_LOAD_BUTTON, 0x2000825c, "magazine absent or load button not pressed") \
    X(TH_ERR_CARTRIDGE_QUESTIONABLE, 0x2000825d, "cartridge status or label questionable") \
    X(TH_ERR_DRIVE_NOT_INSTALLED_OR_TARGETTED, 0x2000825e, "drive not installed or targetted") \
    X(TH_ERR_UNKNOWN_DEVICE_TYPE, 0x2000825f, "unknown device type") \
    X(TH_ERR_COMMAND_OR_COMMAND_DATA_ERROR, 0x20008260, "command or command data error") \
    X(TH_ERR_RIGHT_DRUM_MOVE_FAILURE, 0x20008261, "right drum move failure") \
    X(TH_ERR_LEFT_DRUM_MOVE_FAILURE, 0x20008262, "left drum move failure") \
    X(TH_ERR_ELEVATOR_MOVE_FAILURE, 0x20008263, "elevator move failure") \
    X(TH_ERR_LIBRARY_MOVE_FAILURE, 0x20008264, "library move failure") \
    X(TH_ERR_CARRIER_MOVE_FAILURE, 0x20008265, "carrier move failure") \
    X(TH_ERR_BARCODE_UNREAD, 0x20008266, "barcode could not be read") \
    X(TH_ERR_ERROR_READING_RESPONSE_SIO_LINE, 0x20008267, "error reading response from sio line") \
    X(TH_ERR_MOVE_NOT_SUPPORTED, 0x20008268, "device does not support requested move") \
    X(TH_ERR_UNLOAD_DEST, 0x20008269, "dest for unload is not where cartridge was loaded from") \
    X(TH_ERR_DRIVE_LOADED, 0x2000826a, "operation not allowed while drive is loaded") \
    X(TH_ERR_NOT_AUTHORIZED_USE_THIS_DEVICE, 0x2000826b, "not authorized to use this device") \
    X(TH_ERR_DESTINATION_IS_EMPTY, 0x2000826c, "destination is empty") \
    X(TH_ERR_BARCODE_QUESTIONABLE, 0x2000826d, "barcode questionable") \
    X(TH_ERR_POWER_FAIL_OR_LIBRARY_POWERED, 0x2000826e, "power fail or library powered off") \
    X(TH_ERR_CARTRIDGE_OR_BARCODE_UPSIDE_DOWN, 0x2000826f, "cartridge or barcode is upside down") \
    X(TH_ERR_BARCODE_MISSING, 0x20008270, "barcode missing") \
    X(TH_ERR_DEVICE_NOT_LIBRARY, 0x20008271, "device is not a library") \
    X(TH_ERR_MEDIA_NOT_PRESENT, 0x20008272, "device not ready because media not present") \
    X(TH_ERR_HARDWARE_OR_DIAGNOSTIC_FAILURE, 0x20008273, "hardware or diagnostic failure") \
    X(TH_ERR_CLOCK_FAILURE, 0x20008274, "clock failure") \
    X(TH_ERR_ROM_CHECKSUM_ERROR, 0x20008275, "rom checksum error") \
    X(TH_ERR_NO_CARTRIDGE_IN_CTS, 0x20008276, "no cartridge in cts") \
    X(TH_ERR_INITIATOR_REPORTED_ERROR, 0x20008277, "initiator reported error") \
    X(TH_ERR_CONFIGURATION_FAILED, 0x20008278, "configuration failed") \
    X(TH_ERR_LOAD_OR_EJECT_FAILED, 0x20008279, "load or eject failed") \
    X(TH_ERR_UNLOAD_FAILED, 0x2000827a, "unload failed") \
    X(TH_ERR_NO_TARGET_BLOCK_DRIVE, 0x2000827b, "no target block in drive") \
    X(TH_ERR_TARGET_BLOCK_IN_DRIVE, 0x2000827c, "target block in drive") \
    X(TH_ERR_INITIALIZATION_REQUIRED, 0x2000827d, "initialization required") \
    X(TH_ERR_MANUAL_INTERVENTION_REQUIRED, 0x2000827e, "manual intervention required") \
    X(TH_ERR_POWER_IS_OFF, 0x2000827f, "power is off") \
    X(TH_ERR_LIBRARY_DOOR_HAS_BEEN_OPENED, 0x20008280, "library door has been opened") \
    X(TH_ERR_LIBRARY_LCD_MODE, 0x20008281, "library is in lcd mode") \
    X(TH_ERR_LIBRARY_SEQUENTIAL_MODE, 0x20008282, "library is in sequential mode") \
    X(TH_ERR_REFERENCE_POSITION_NOT_FOUND, 0x20008283, "reference position not found") \
    X(TH_ERR_COULD_NOT_COMMUNICATE_LUN, 0x20008284, "could not communicate with lun") \
    X(TH_ERR_MECHANICAL_POSITIONING_ERROR, 0x20008285, "mechanical positioning error") \
    X(TH_ERR_CHM_MISHANDLED_CARTRIDGE, 0x20008286, "chm mishandled cartridge") \
    X(TH_ERR_SAVE_PARAMETER_NOT_SUPPORTED, 0x20008287, "save parameter not supported") \
    X(TH_ERR_FAILURE_CLOSING_DRIVE_DOOR, 0x20008288, "failure closing drive door") \
    X(TH_ERR_CHM_INVALID_DESTINATION_FOR_MOVE, 0x20008289, "chm is invalid destination for move") \
    X(TH_ERR_CHM_INVALID_SOURCE_FOR_MOVE, 0x2000828a, "chm is invalid source for move") \
    X(TH_ERR_LIBRARY_NOT_CONFIGURED_YET, 0x2000828b, "library not configured yet") \
    X(TH_ERR_INQUIRY_DATA_CHANGED, 0x2000828c, "inquiry data changed") \
    X(TH_ERR_PROM_CHECKSUM_ERROR, 0x2000828d, "prom checksum error") \
    X(TH_ERR_FIRMWARE_WRITE_IN_PROGRESS, 0x2000828e, "firmware write in progress") \
    X(TH_ERR_FIRMWARE_READ_IN_PROGRESS, 0x2000828f, "firmware read in progress") \
    X(TH_ERR_FIRMWARE_WRITE_ERROR, 0x20008290, "firmware write error") \
    X(TH_ERR_DRIVE_MUST_BE_TARGETTED, 0x20008291, "drive must be targetted") \
    X(TH_ERR_COULD_NOT_RETRACT_IEE_ARM, 0x20008292, "could not retract iee arm") \
    X(TH_ERR_NO_BARCODE_READER_INSTALLED, 0x20008293, "no barcode reader installed") \
    X(TH_ERR_FOCUS_PROBLEM_BARCODE_READER, 0x20008294, "focus problem with barcode reader") \
    X(TH_ERR_NO_GEOMETRY, 0x20008295, "couldn't obtain valid geometry") \
    X(TH_ERR_FAILURE_TRYING_SELECT_HOST, 0x20008296, "failure trying to select host") \
    X(TH_ERR_SCSI_BUS_PARITY_ERROR, 0x20008297, "scsi bus parity error") \
    X(TH_ERR_INVALID_MSG_RCVD_LOGICAL_UNIT, 0x20008298, "invalid msg rcvd from logical unit") \
    X(TH_ERR_OVERLAPPED_COMMANDS_ATTEMPTED, 0x20008299, "overlapped commands attempted") \
    X(TH_ERR_NO_CARTRIDGE_IN_MTE, 0x2000829a, "no cartridge in mte") \
    X(TH_ERR_EMERGENCY_STOP_BUTTON_PRESSED, 0x2000829b, "emergency stop button pressed") \
    X(TH_ERR_LIBRARY_IS_DISABLED, 0x2000829c, "library is disabled") \
    X(TH_ERR_LOW_POWER_DETECTED, 0x2000829d, "low power detected") \
    X(TH_ERR_PROBLEM_WITH_LIGHT_CURTAIN, 0x2000829e, "problem with light curtain") \
    X(TH_ERR_TEMPERATURE_TOO_HIGH, 0x200082a0, "temperature too high") \
    X(TH_ERR_PASS_THROUGH_FAILED, 0x200082a1, "pass through failed") \
    X(TH_ERR_COMMAND_TIMED_OUT, 0x200082a2, "command timed out") \
    X(TH_ERR_PROBLEM_ACCESSING_IMPORT_EXPORT_DOOR, 0x200082a3, "problem accessing import/export door") \
    X(TH_ERR_DRIVE_CLEANING_CYCLE_PROGRESS, 0x200082a5, "drive cleaning cycle in progress") \
    X(TH_ERR_CLEANING_CARTRIDGE_INSTALLED, 0x200082a8, "cleaning cartridge installed") \
    X(TH_ERR_MEDIA_REMOVAL_REQUESTED, 0x200082a9, "media removal requested") \
    X(TH_ERR_UNIT_NOW_ONLINE, 0x200082aa, "unit now online") \
    X(TH_ERR_DLT_DRIVE_COMM_TIMEOUT, 0x200082ab, "dlt drive comm timeout") \
    X(TH_ERR_DLT_DRIVE_HANDLE_NOT_OK, 0x200082ac, "dlt drive handle not ok") \
    X(TH_ERR_SCSI_MESSAGE_ERROR, 0x200082ad, "scsi message error") \
    X(TH_ERR_DOOR_UNSAFE_DURING_IEE_RETRACT, 0x200082ae, "door unsafe during iee retract") \
    X(TH_ERR_NO_MAGAZINE_SELECTED_FOR_IMPORT, 0x200082af, "no magazine selected for import/export") \
    X(TH_ERR_INTERNAL_LIBRARY_HARDWARE_ERROR, 0x200082b0, "internal library hardware error") \
    X(TH_ERR_TAPE_DRIVE_HARDWARE_ERROR, 0x200082b1, "tape drive hardware error") \
    X(TH_ERR_CARTRIDGE_ACCESS_PORT_HARDWARE_ERROR, 0x200082b2, "cartridge access port hardware error") \
    X(TH_ERR_INCOMPATIBLE_MEDIA, 0x200082b3, "incompatible media") \
    X(TH_ERR_LIBRARY_MANUAL_MODE, 0x200082b4, "library is in manual mode") \
    X(TH_ERR_TAPE_FRONT_LOADED_NOT_LIBRARY, 0x200082b5, "tape was front loaded (not by library)") \
    X(TH_ERR_DRIVE_NOT_READY_BE_UNLOADED, 0x200082b6, "drive not ready to be unloaded") \
    X(TH_ERR_ELEVATOR_NOT_UP_POSITION, 0x200082b7, "elevator not in up position") \
    X(TH_ERR_CARTRIDGE_ID_NOT_LIBRARY_DATABASE, 0x200082b8, "cartridge id not in library database") \
    X(TH_ERR_ILLEGAL_FUNCTION, 0x200082b9, "illegal function") \
    X(TH_ERR_COMMAND_SEQUENCE_ERROR, 0x200082ba, "command sequence error") \
    X(TH_ERR_DATA_PHASE_ERROR, 0x200082bb, "data phase error") \
    X(TH_ERR_SCSI_HOST_INTERFACE_FAILURE, 0x200082bc, "scsi host interface failure") \
    X(TH_ERR_OPERATOR_REQUEST, 0x200082bd, "operator request") \
    X(TH_ERR_CARTRIDGE_LOST_NOT_MTE_OR, 0x200082be, "cartridge lost (not in mte or dte)") \
    X(TH_ERR_DMA_OVERRUN_WHILE_READING_LABEL, 0x200082bf, "dma overrun while reading label") \
    X(TH_ERR_DRIVE_NOT_TARGETTED, 0x200082c0, "drive not targetted") \
    X(TH_ERR_CANNOT_CALIBRATE_DAC_OFFSET, 0x200082c1, "cannot calibrate DAC offset") \
    X(TH_ERR_ELEMENT_CONTAINS_CLEANING_CARTRIDGE, 0x200082c2, "element contains cleaning cartridge") \
    X(TH_ERR_UNRECOGNIZED_STATE, 0x200082c3, "unrecognized element state") \
    X(TH_ERR_BARCODE_UNREADABLE_ALL_BLANKS, 0x200082c4, "barcode unreadable (all blanks)") \
    X(TH_ERR_ZAN_DEVICE_ERROR_CHECK_LOGS, 0x200082c5, "ZAN device error (check logs)") \
    X(TH_ERR_ZANTU_NOT_OPEN, 0x200082c6, "ZANTU access error - not opened") \
    X(TH_ERR_CAP_FULL_OPERATOR_NEEDS_EMPTY, 0x200082c7, "CAP full - operator needs to empty") \
    X(TH_ERR_ZAN_ACCESSID_NOT_ALLOWED_PERFORM, 0x200082c8, "zan accessid not allowed to perform command") \
    X(TH_ERR_ZANTU_VERSION, 0x200082c9, "unsupported zantu version") \
    X(TH_ERR_ZAN_LIBRAY_IDLE_STATE, 0x200082ca, "zan libray in idle state") \
    X(TH_ERR_ZAN_LOCKID_NOT_FOUND, 0x200082cb, "zan lockid not found") \
    X(TH_ERR_ZAN_ID_NOT_LIBRARY, 0x200082cc, "zan id not in library") \
    X(TH_ERR_LSM_ID_NOT_LIBRARY, 0x200082cd, "lsm id not in library") \
    X(TH_ERR_DRIVE_ID_NOT_LIBRARY, 0x200082ce, "drive id not in library") \
    X(TH_ERR_CAP_ID_NOT_LIBRARY, 0x200082cf, "cap id not in library") \
    X(TH_ERR_PANEL_ID_NOT_LIBRARY, 0x200082d0, "panel id not in library") \
    X(TH_ERR_VOLUME_NOT_IN_LIBRARY, 0x200082d1, "volume not in library") \
    X(TH_ERR_INCORRECT_LOCKID_SPECIFIED, 0x200082d2, "incorrect lockid specified") \
    X(TH_ERR_ZAN_DEVICE_FULL_CHECK_LOGS, 0x200082d6, "zan device is full (check logs)") \
    X(TH_ERR_ZAN_AUDIT_IN_PROGRESS, 0x200082d7, "zan audit in progress") \
    X(TH_ERR_ZAN_DEVICE_OFFLINE_CHECK_LOGS, 0x200082d8, "zan device is offline (check logs)") \
    X(TH_ERR_ZAN_ITEM_CURRENTLY_USE, 0x200082d9, "zan item is currently in use") \
    X(TH_ERR_ACCESS_VOLUME_DENIED_ZANTU, 0x200082da, "access to volume denied by ZANTU") \
    X(TH_ERR_MEDIA_MISMATCH_ON_MOUNT_REQUEST, 0x200082db, "media mismatch on mount request") \
    X(TH_ERR_TAPE_AND_OPERATION_DIFFERENT_ZAN, 0x200082dc, "tape and operation in different ZAN") \
    X(TH_ERR_SCRATCH_POOL_NOT_FOUND, 0x200082dd, "scratch pool not found") \
    X(TH_ERR_ZAN_DRIVE_CURRENTLY_USE, 0x200082de, "zan drive is currently in use") \
    X(TH_ERR_COMMAND_HAD_RECOVERED_ERROR, 0x200082f6, "command had recovered error") \
    X(TH_ERR_ATTENTION, 0x200082f7, "library reported attention") \
    X(TH_ERR_FIRMWARE_CHANGED, 0x200082f8, "firmware changed") \
    X(TH_ERR_MODE_SELECT_CHANGED, 0x200082f9, "mode select parms changed") \
    X(TH_ERR_RESET, 0x200082fa, "power on, bus, or device reset") \
    X(TH_ERR_POWER_CYCLED, 0x200082fb, "power cycled") \
    X(TH_ERR_DEVICE_IS_RUNNING_DIAGNOSTICS, 0x200082fc, "device is running diagnostics") \
    X(TH_ERR_IEE_ACCESSED, 0x200082fd, "import/export element accessed") \
    X(TH_ERR_COVER_CHANGED, 0x200082fe, "cover changed state") \
    X(TH_ERR_DOOR_CHANGED_STATE, 0x200082ff, "door changed state")
enum { TH_ERRORS(ER_CODE_CONSTANT) };

#define TH_MAX_HANDLES 40

/* Element types. */
#define TH_TRANSPORT 0
#define TH_STORAGE 1
#define TH_IMPORT_EXPORT 2
#define TH_DATA_TRANSFER 3

/* Open flags of th_open_request.flags. */
#define TH_OPEN_TRACE 0x01
#define TH_OPEN_REPORT_ERRORS 0x02
#define TH_OPEN_MODE3 0x04
#define TH_OPEN_CALLER_HANDLE 0x08
#define TH_OPEN_MODE4 0x10
#define TH_OPEN_LIBRARY_SERVER 0x40

/* Modes of th__set_mode. */
#define TH_MODE_DEBUG 0
#define TH_MODE_VALUE 1
#define TH_MODE_DEVICE_HANDLE 2

/* Flags of th_element_status.flags. */
#define TH_EL_ACCESSIBLE 0x01
#define TH_EL_EXCEPTION 0x02
#define TH_EL_FULL 0x04
#define TH_EL_VALID 0x08
#define TH_EL_SOURCE_KNOWN 0x10
#define TH_EL_VOLTAG 0x20
#define TH_EL_TAG_QUESTIONABLE 0x80
#define TH_EL_QUESTIONABLE 0xC0
/* Flags of th_element_status.drive_flags. */
#define TH_EL_SCSI_ID_KNOWN 0x01
#define TH_EL_LUN_KNOWN 0x02

typedef struct th_open_request {
    int32_t robot_type;  /* wanted (0: any); receives the type found */
    const char *name;    /* device name for wst__open */
    int32_t flags;       /* TH_OPEN_* */
    int32_t dev_handle;  /* the caller's device handle (TH_OPEN_CALLER_HANDLE) */
    uu_uuid uuid;        /* device object (its hardware error log) */
} th_open_request;

/* The geometry record (48 bytes). */
typedef struct th_geometry {
    uint32_t first[4][2]; /* per element type: first address, count */
    uint16_t storage_count; /* robot entry field 3 when nonzero, else the count */
    uint16_t field5, field6, field7, field8;
    uint8_t flags;  /* 0x01 field 11, 0x02 field 12, bits 2-4 status mode,
                       0x20 rows naming, 0x40 four fixed drives, 0x80 field 13 */
    uint8_t flags2; /* 0x01 field 14, 0x02 field 15 (one target), 0x04 field 23,
                       0x08 field 27 */
    uint16_t slots_per_row;
    uint8_t pad[2];
} th_geometry;

/* The element status record (72 bytes) of th__sense_element. */
typedef struct th_element_status {
    int32_t type;
    int32_t number;
    int32_t flags;       /* TH_EL_* */
    int32_t drive_flags; /* TH_EL_SCSI_ID_KNOWN, TH_EL_LUN_KNOWN */
    int32_t source_type;
    int32_t source_number;
    int32_t scsi_id;
    int32_t lun;
    char voltag[40];     /* NUL-terminated, trailing blanks removed */
} th_element_status;

/* The identity record of th__read_id. */
typedef struct th_drive_id {
    char vendor[9];
    char product[17];
    char serial[32];
} th_drive_id;

CV_BEGIN_DECLS

/* Counted start and end on this thread (the first init starts the device
 * layer and the object store and registers "th"). Returns TH_VERSION. */
CV_API int th__init(void);
CV_API void th__term(void);

/* Opens a changer. out1..out3 are set to 1, 0, 0. Returns the handle or
 * -1. Errors: TH_ERR_MAX_OPEN, TH_ERR_NO_MEMORY, TH_ERR_ZANTU_VERSION
 * (TH_OPEN_LIBRARY_SERVER), TH_ERR_TYPE_MISMATCH, TH_ERR_NO_GEOMETRY (a
 * FAKEGEOMETRY that is not a name and eight non-negative numbers, or a
 * page 0x1D that cannot be read), device-layer and converted codes. */
CV_API int th__open(th_open_request *req, int *out1, int *out2, int *out3, int zan_handle,
                    int *err);
/* Closes the handle (and the device handle when the handler opened it).
 * Errors: TH_ERR_BAD_DEVICE_HANDLE, TH_ERR_DEVICE_NOT_OPEN. */
CV_API int th__close(int h, int *err);
/* Stores a library-server handle; returns the previous one. */
CV_API int th__set_zanhandle(int h, int zan, int *err);
/* The geometry record; the four element counts. */
CV_API int th__geometry(int h, th_geometry *geo, int *err);
CV_API int th__element_counts(int h, int *transport, int *storage, int *iee, int *dte, int *err);
/* Element name text to type and number (returned). Errors:
 * TH_ERR_BAD_ELEMENT. */
CV_API int th__decode_element(int h, const char *text, int *type, int *err);
/* Type and number to a name ("se12", "B03"; the long type name with
 * long_name) in text (size bytes); type_name (may be null, 32 bytes)
 * receives the type's name. Errors: TH_ERR_BAD_ELEMENT_TYPE,
 * TH_ERR_BAD_ELEMENT. */
CV_API int th__encode_element(int h, int type, int number, char *type_name, int long_name,
                              char *text, int size, int *err);
/* Element number to address (as a source) and back. Errors:
 * TH_ERR_BAD_ELEMENT_TYPE, TH_ERR_BAD_ELEMENT. */
CV_API int th__map(int h, int type, int number, int *address, int *err);
CV_API int th__unmap(int h, int address, int *type, int *number, int *err);
/* The changer's robot description entry (*entry null when it has none):
 * what a device tester shows field by field. Errors:
 * TH_ERR_BAD_DEVICE_HANDLE, TH_ERR_DEVICE_NOT_OPEN. */
CV_API int th__get_entry(int h, const wst_entry **entry, int *err);
/* Vendor (8), product (16), revision (4), each NUL-terminated (31 bytes). */
CV_API int th__get_id(int h, char *id, int *err);
/* Mode 0: trace (arg bit 0) and report errors (bit 1), returning 1, 2 or 0
 * for what was on; 1 stores arg; 2 returns the device handle; 3 and 4 do
 * nothing. Errors: TH_ERR_UNRECOGNIZED_MODE_PARAMETER. */
CV_API int th__set_mode(int h, int mode, int arg, int *err);
CV_API int th__reset(int h, int *err);
CV_API int th__wait(int h, int timeout, int poll, int *err);
CV_API int th__dump_log(int h, int sw, void *buf, int size, int *length, int *err);
/* The device layer's log formatter, for changers. */
CV_API int th__format_log(int fd_in, const void *buf, int size, int fd_out, int *done,
                          int64_t earliest, const wst_entry *entry, int *err);
/* On: element status mode 2; off turns mode 2 into 3. */
CV_API int th__upd_bcr_state(int h, int on, int *err);
/* Library-server requests: always TH_ERR_NOT_SUPPORTED here. */
CV_API int th__export_cap(int h, int *err);
CV_API int th__cap_geometry(int h, int *err);
CV_API int th__set_scratch_id(int h, int *err);

/* A device-layer code as a handler code (the sense of a check condition
 * through the changer sense table). */
CV_API int th__convert_code(int h, int code);

/* ---- Element status and operations ---- */

/* Six ok bytes and the 16-byte move matrix [from x 4 + to] (from page
 * 0x1F, read once). */
CV_API int th__inquire_ops(int h, unsigned char *ok, unsigned char *moves, int *err);
/* Status of one element; *code receives the handler code of its exception
 * (0: none). Errors: TH_ERR_BAD_ELEMENT_TYPE, TH_ERR_BAD_ELEMENT,
 * TH_ERR_ZANTU_VERSION (robot type 37), TH_ERR_NO_MEMORY, converted
 * command codes. */
CV_API int th__sense_element(int h, int type, int number, th_element_status *es, int *code,
                             int *err);
/* INITIALIZE ELEMENT STATUS of the whole library (all four 0) or of the
 * range. Errors: TH_ERR_NOT_SUPPORTED (a range without robot field 19),
 * TH_ERR_DRIVE_LOADED, converted command codes. */
CV_API int th__sense_device(int h, int start_type, int start, int end_type, int end, int *err);
/* Moves a medium with transport mte. Errors: TH_ERR_MOVE_NOT_SUPPORTED,
 * TH_ERR_UNLOAD_DEST, element and converted command codes. */
CV_API int th__move(int h, int mte, int src_type, int src, int dst_type, int dst, int *err);
/* Positions transport mte at an element. Errors: TH_ERR_DRIVE_LOADED,
 * element and converted command codes. */
CV_API int th__position(int h, int mte, int dst_type, int dst, int *err);
/* Vendor, product and serial number of the drive in data transfer element
 * dte. Errors: TH_ERR_NO_DTE_ID, TH_ERR_DVCID_CODE_SET,
 * TH_ERR_DVCID_ID_TYPE, converted command codes. */
CV_API int th__read_id(int h, int dte, th_drive_id *id, int *err);
/* SEND VOLUME TAG of action 1 to 5 on an element. Errors:
 * TH_ERR_UNSUPPORTED_INTERFACE, TH_ERR_BAD_ELEMENT_TYPE,
 * TH_ERR_NOT_SUPPORTED (another action), converted command codes. */
CV_API int th__send_voltag(int h, int action, int type, int number, const char *tag, uint32_t value1,
                           uint32_t value2, int *err);
/* Reserves elements (id 0: the whole changer) and releases them; the list
 * holds entries of 8 bytes. Errors: TH_ERR_NOT_SUPPORTED without robot
 * field 21, converted command codes. */
CV_API int th__reserve(int h, int id, const void *list, int entries, int *err);
CV_API int th__release(int h, int id, int *err);
/* Operations of th__ctl_port. */
#define TH_PORT_OPEN 0
#define TH_PORT_CLOSE 1

/* Opens (TH_PORT_OPEN) or closes (TH_PORT_CLOSE) an import/export port. Errors:
 * TH_ERR_MANUAL_INTERVENTION_REQUIRED, TH_ERR_NOT_SUPPORTED, element and
 * converted command codes. */
CV_API int th__ctl_port(int h, int mte, int iee, int op, int *err);
/* Writes text to line (from 1) of the front panel. Errors:
 * TH_ERR_NOT_SUPPORTED, TH_ERR_ILLEGAL_REQUEST, TH_ERR_NO_MEMORY,
 * converted command codes. */
CV_API int th__display(int h, int line, int blink, int scroll, const char *text, int *err);

CV_END_DECLS

#endif
