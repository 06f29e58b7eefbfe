/*
 * Turns two lists of rows into two sets of constants with the same names: numbers in tamberCodes
 * and message texts in tamberTexts. A list is a macro that hands each row to whatever macro X it
 * is given, so a user defines a small three-argument macro, expands both lists with it and
 * undefines it again. A new row therefore reaches both namespaces with no further edit. Rows are
 * joined by backslashes, which is why headings inside the lists are block comments (a // comment
 * would swallow the rows after it) and why each list closes with a comment line: even the last row
 * can keep its backslash.
 */
#pragma once

// Every error and warning code of the driver and of its framework, with the
// text its message is formatted from: one row each, name, value and text.
// The error manager builds its two message tables from these lists (the
// inherent table is searched before the driver table), and the code
// constants below are made from the same rows, so that a code and its text
// are written once. The texts are byte for byte what hosts and test scripts
// match: the missing full stops and odd spacing of some rows are part of
// them. A code below 0 is an error, 0 or above a warning; "%s" is filled
// with the raise's arguments in order.
//
// The ZKP library's own codes (0xBAAD00xx) and the card firmware codes stay
// with the ZKP library (connections/zkp).

#define TAMBER_INHERENT_CODES(X) \
    /* Success, and failures of any operation */ \
    X(kSuccess, 0x00000000U, "Success") \
    X(kCannotRecover, 0x80047000U, "Failure - cannot recover.") \
    X(kDriverError, 0x800440FFU, "Driver error code %s: %s") \
    X(kInstrumentError, 0x80047001U, "Instrument error detected. Use ErrorQuery() to determine the error(s).") \
    X(kOutOfMemory, 0x80047056U, "Could not allocate necessary memory.") \
    X(kOperationInProgress, 0x80047057U, "Operation in progress.") \
    X(kNullPointer, 0x80047058U, "Null pointer passed for method %s, parameter %s.") \
    X(kUnexpectedResponse, 0x80047059U, "Unexpected response from instrument.") \
    X(kStatusNotAvailable, 0x8004705DU, "The instrument status is not available.") \
    X(kIdQueryFailed, 0x8004705EU, "Instrument ID query failed.") \
    X(kResetFailed, 0x8004705FU, "Instrument reset failed.") \
    /* Files */ \
    X(kCannotOpenFile, 0x80047002U, "Cannot open file.") \
    X(kCannotReadFile, 0x80047003U, "Error reading file.") \
    X(kCannotWriteFile, 0x80047004U, "Error writing file.") \
    X(kInvalidPathname, 0x8004700BU, "The pathname is invalid.") \
    X(kTooManyOpenFiles, 0x80047023U, "Too many files are open.") \
    X(kFileNotFound, 0x8004705BU, "File not found.") \
    X(kInvalidFileFormat, 0x8004705CU, "Invalid file format.") \
    /* Driver life, features and values */ \
    X(kNotInitialized, 0x8004701DU, "A connection to the instrument has not been established.") \
    X(kUnknownResource, 0x80047060U, "Unknown resource.") \
    X(kAlreadyInitialized, 0x80047061U, "The driver is already initialized.") \
    X(kSimulationFixed, 0x80047062U, "The simulation state cannot be changed.") \
    X(kInvalidValue, 0x80047010U, "Invalid value (%s) for method %s, parameter %s.") \
    X(kMethodNotSupported, 0x80047011U, "Does not support this class-compliant feature: method %s.") \
    X(kPropertyNotSupported, 0x80047012U, "Does not support this class-compliant feature: property %s") \
    X(kValueNotSupported, 0x80047013U, "Does not support this class-compliant feature: (enumeration) value %s passed as the value for parameter %s in method %s.") \
    /* The option string */ \
    X(kOptionNameMissing, 0x80047049U, "The option string is missing an option name.") \
    X(kOptionValueMissing, 0x8004704AU, "The option string is missing an option value.") \
    X(kOptionNameUnknown, 0x8004704BU, "The %s name in the option string is unknown.") \
    X(kOptionValueUnknown, 0x8004704CU, "The %s value in the option string is unknown.") \
    /* Channel names and repeated-capability selectors */ \
    X(kUnknownChannelName, 0x80047020U, "Unknown channel name.") \
    X(kChannelNameRequired, 0x80047044U, "A channel name is required.") \
    X(kSelectorLevelCount, 0x80047063U, "The number of levels in the selector is not valid for the %s repeated capability.") \
    X(kSelectorRange, 0x80047064U, "The range %s is not valid for the repeated capability %s.") \
    X(kUnknownName, 0x80047065U, "Unknown name in selector.") \
    X(kBadlyFormedSelector, 0x80047066U, "The repeated capability selector is badly-formed.") \
    X(kUnknownPhysicalName, 0x80047067U, "Unknown physical repeated capability selector.") \
    /* Events, alarms and triggers */ \
    X(kInvalidAlarmTime, 0x80043001U, "The alarm time is invalid.") \
    X(kEventSourceExists, 0x80043002U, "The event source already exists.") \
    X(kNoEventResources, 0x80043003U, "Out of event resources.") \
    X(kEventSourceMissing, 0x80043004U, "The specified event source does not exist.") \
    X(kEventSourceNotSpecified, 0x80043005U, "The event source has not been specified.") \
    X(kInvalidEventSource, 0x80043006U, "The specified event source is not valid.") \
    X(kAlarmInCollection, 0x80043007U, "The alarm is already a member of the collection.") \
    X(kAlarmNotDefined, 0x80043008U, "The specified alarm has not been defined.") \
    X(kEventSourceDrivenBias, 0x80043009U, "The event source cannot operate in driven mode while serving as the wired-OR bias.") \
    X(kReservedCapability, 0x80043010U, "The reserved repeated capability cannot be removed from the collection.") \
    X(kNotSoftwareTrigger, 0x80041001U, "Trigger source is not set to software trigger") \
    /* Warnings: inherent capabilities an instrument lacks */ \
    X(kIdQueryNotSupported, 0x00047065U, "ID Query is not supported by this instrument.") \
    X(kResetNotSupported, 0x00047066U, "Reset is not supported by this instrument.") \
    X(kSelfTestNotSupported, 0x00047067U, "Self test is not supported by this instrument.") \
    X(kErrorQueryNotSupported, 0x00047068U, "Error query is not supported by this instrument.") \
    X(kRevisionQueryNotSupported, 0x00047069U, "Firmware revision query is not supported by this instrument.") \
    /* end */

#define TAMBER_DRIVER_CODES(X) \
    /* The driver base, the connection managers and the DDS transport */ \
    X(kInternalError, 0x80044000U, "An internal error has occurred: %s.") \
    X(kNetworkError, 0x80044001U, "A network error has occurred: %s.") \
    X(kTimeout, 0x80044003U, "Timeout exceeded.") \
    X(kThreadErrorsQueued, 0x80044011U, "One or more errors have occurred in a separate driver thread. Check your error queue for details.") \
    X(kNotSupportedModel, 0x80044013U, "The device at the specified slot (%s) is not a model supported by this driver.") \
    X(kOptionConflict, 0x80044017U, "The value of %s (%s) conflicts with the value of %s (%s).") \
    X(kInconsistentSlots, 0x80044050U, "Virtual instrument not consistent across slots.") \
    X(kNoModules, 0x80044051U, "No modules initialized.") \
    X(kLogFileAlreadyOpen, 0x80044052U, "Log file already open.") \
    X(kInvalidLogMode, 0x80044053U, "Invalid log file access mode. Valid modes are 'w' for write, or 'a' for append.") \
    X(kModuleMissing, 0x80044054U, "The specified module does not exist at the specified slot%s.") \
    /* Streaming */ \
    X(kMaximumSizeExceeded, 0x80044006U, "Maximum size exceeded.") \
    X(kFifoOverflow, 0x8004400DU, "The fifo experienced an overflow condition and acquisition has been halted%s.") \
    X(kInvalidFrame, 0x8004400EU, "The device returned an invalid VRT data frame: %s") \
    X(kFileWrite, 0x8004401AU, "Error writing file: %s") \
    /* Streaming warnings */ \
    X(kDataLost, 0x00044000U, "The fifo experienced an overflow condition, and some data has been lost.") \
    X(kNewerRevision, 0x00044001U, "A newer revision of the %s has been detected - it is advisable to upgrade this product") \
    X(kNoPCIeConnection, 0x00044002U, "A direct PCIe connection is not available for the card in slot %s. A socket connection will be used instead.") \
    X(kRetrievalTimeExceeded, 0x00044003U, "Maximum time exceeded while retrieving data from the instrument. Some data may have been lost.") \
    X(kStreamQueueOverflow, 0x00044010U, "Packets of stream %s have been dropped: more than %s packets were waiting for a record that another required stream has not completed.") \
    X(kRecordCountLimited, 0x00044011U, "A context packet of stream %s asked for %s records; it has been delivered to %s.") \
    X(kChassisDataDropped, 0x00044020U, "Chassis data samples of %s have been dropped: more than %s samples were waiting unread.") \
    /* Further rows of the driver table, which no operation of this driver raises */ \
    X(kCapabilityExists, 0x80044002U, "The repeated capability identifier %s already exists.") \
    X(kUpgradeFailed, 0x80044004U, "Upgrade failed.") \
    X(kErrorQueueEmpty, 0x80044005U, "No items in error queue.") \
    X(kInconsistentFileState, 0x80044007U, "Inconsistent file state.") \
    X(kNonvolatileStorage, 0x80044008U, "Error while accessing nonvolatile storage.") \
    X(kCalibrationInProgress, 0x80044009U, "Calibration is currently in progress.") \
    X(kAcquisitionInProgress, 0x8004400AU, "Operation cannot be completed while an acquisition is in progress.") \
    X(kTedsWrite, 0x8004400BU, "I/O error writing to TEDS one-wire device controller: %s.") \
    X(kSoftStartSource, 0x8004400CU, "SendSoftStart can only be used when the Start source is software.") \
    X(kStartMissing, 0x8004400FU, "Start is required to gather data but has not occurred.") \
    X(kStreamingEnabled, 0x80044010U, "Streaming is already enabled. To change streaming parameters, disable streaming and then re-enable.") \
    X(kSoftSyncSource, 0x80044012U, "SendSoftSync can only be used when the Sync source is software.") \
    X(kStreamingNotEnabled, 0x80044014U, "The operation is only valid when streaming is enabled.") \
    X(kInvalidCalibration, 0x80044015U, "The currently loaded calibration is invalid: %s.") \
    X(kMultipleModules, 0x80044016U, "This operation cannot be completed when connected to multiple plug-in modules.") \
    X(kBeyondCapabilities, 0x80044018U, "The current device configuration is beyond the capabilities of the instrument: %s") \
    X(kSynchronization, 0x80044019U, "An error has occurred during synchronization: %s") \
    X(kDataReaderDisabled, 0x8004401BU, "Operation not allowed when DataReaderEnabled is set to False: %s") \
    X(kSpanOversampling, 0x80044101U, "This span is not available when oversampling is enabled.") \
    X(kImmediateSourceCombined, 0x80044102U, "The Immediate source cannot be included when performing logical-OR or logical-AND operations with other sources.") \
    X(kCallbackRegistered, 0x80044103U, "This callback has already been registered. A callback may only be registered once.") \
    X(kAlarmEnabled, 0x80044104U, "This operation cannot be performed while the alarm is enabled") \
    X(kMeasurementNotIdle, 0x80044105U, "Measurement State must be Idle to synchronize") \
    X(kUnsynchronized, 0x80044106U, "This operation cannot be performed while unsynchronized") \
    X(kTedsInputDriven, 0x80044107U, "TEDS cannot be enabled while the channel's input is being actively driven") \
    X(kTedsEnabled, 0x80044108U, "Measurements may not be initiated while TEDS is enabled on any channels") \
    X(kAnalogTriggerSources, 0x80044109U, "Analog channel trigger sources cannot be enabled at the same time as other trigger source types.") \
    X(kNoWaveforms, 0x80044201U, "No waveforms available.") \
    X(kWaveformInUse, 0x80044202U, "Waveform in use.") \
    X(kNoSequences, 0x80044203U, "No sequences available.") \
    X(kSequenceInUse, 0x80044204U, "Sequence in use.") \
    X(kWaveformChannel, 0x80044205U, "Invalid Waveform Channel. Waveform was created on channel %s and is being configured on channel %s.") \
    X(kWaveformProgramming, 0x80044206U, "Failed to program arbitrary waveform: %s") \
    X(kShutdown, 0x80044207U, "Cannot enable while in shutdown.") \
    X(kRouteConflict, 0x80044301U, "A conflicting route already exists") \
    X(kTriggerLineReserved, 0x80044302U, "Trigger line already reserved") \
    X(kTriggerLineNotReserved, 0x80044303U, "Trigger line is not reserved") \
    X(kInvalidRoute, 0x80044304U, "The route from %s, %s to %s, %s is not a valid route.") \
    X(kChannelsOnDifferentModules, 0x80044401U, "The specified channels are from different plug-in modules.") \
    X(kDiscontinuousPath, 0x80044402U, "The specified setPath string is discontinuous.") \
    X(kUnknownSlot, 0x80044403U, "Unknown slot number.") \
    X(kScanlistInternal, 0x80044404U, "Internal error occurred while processing scanlist.") \
    X(kChannelNotSource, 0x80044405U, "The specified channel is not a source.") \
    X(kUnknownChannelOne, 0x80044406U, "Unknown channel specified for channel one.") \
    X(kUnknownChannelTwo, 0x80044407U, "Unknown channel specified for channel two.") \
    X(kRelaysInUse, 0x80044408U, "Relay(s) currently in use.") \
    X(kSelfDisconnect, 0x80044409U, "Cannot disconnect a channel or relay from itself") \
    X(kInvalidCoil, 0x8004440AU, "Invalid coil value.") \
    X(kUnknownExcludeList, 0x8004440CU, "Unknown exclude list.") \
    X(kDuplicateExcludeList, 0x8004440DU, "Duplicate exclude list name. Another exclude list entry is identified by the specified name.") \
    X(kExcludeListViolated, 0x8004440EU, "Exclude list violated.") \
    X(kDataCorruption, 0x80044410U, "Internal driver data structure corruption.") \
    X(kResourceConflict, 0x80044411U, "Resource conflict exists.") \
    X(kInvalidSwitchPath, 0x80044412U, "Invalid switch path.") \
    X(kInvalidBoolean, 0x80044413U, "Invalid boolean value.") \
    X(kCommunicationError, 0x80044414U, "Communication error.") \
    X(kSwitchPathParse, 0x80044415U, "Error occurred while parsing the switch path string.") \
    X(kWireModeMismatch, 0x80044416U, "Channel wire modes do not match.") \
    X(kUnknownRelay, 0x80044417U, "Unknown relay name.") \
    X(kSourceChannelsViolated, 0x80044418U, "Source channels list violated.") \
    X(kCannotToggleRelay, 0x80044419U, "Cannot toggle relay.") \
    X(kDriveReadbackMismatch, 0x8004441AU, "FPGA commanded drive state does not match with confidence readback.") \
    X(kUnknownBitPattern, 0x8004441BU, "Unknown bit pattern set.") \
    X(kCannotQueryRelay, 0x8004441CU, "Cannot query relay state.") \
    X(kMultiCoilOdometer, 0x8004441DU, "Cannot query odometer of a relay that is controlled by multiple coils.") \
    X(kScanlistNoMbb, 0x8004441EU, "Cannot execute scanlist because a relay in the scanlist cannot perform MBB.") \
    X(kInterfaceUnavailable, 0x80044420U, "Interface not available in this mode.") \
    X(kNullPointerDetected, 0x80044421U, "Internal driver null pointer detected.") \
    X(kConfigurationMalformed, 0x80044422U, "Device configuration file malformed. %s") \
    X(kConfigurationMissing, 0x80044423U, "Device configuration file not available.") \
    X(kSimulationNeedsSlots, 0x80044424U, "Must specify slot number(s) when simulating.") \
    X(kSimulationVariableMissing, 0x80044425U, "Simulation environment variable not found.") \
    X(kSimulationNeedsModel, 0x80044426U, "Unknown module type. Must specify module name when simulating.") \
    X(kFaultyRelays, 0x80044451U, "Self Test has detected faulty relays.") \
    X(kSelfTestUnknownErrors, 0x80044452U, "Self Test cannot be performed due to unknown errors.") \
    /* end */

namespace tamberCodes {

// A code as the signed int the exceptions and queues carry.
constexpr int code(unsigned value) { return static_cast<int>(value); }

// Makes one int constant from a row and ignores its text. X(kNotInitialized, 0x8004701DU, ...)
// becomes constexpr int kNotInitialized = code(0x8004701DU), which is -2147192803. The values are
// written unsigned because 0x8004701D does not fit a 32-bit int; the conversion in code() keeps
// the bits, so the top bit settles the sign and with it error or warning. The semicolon is part of
// this macro, since the rows carry no separator. code() has to be declared above the expansions,
// and being constexpr it lets the constants serve as case labels and template arguments.
#define TAMBER_CODE_CONSTANT(name, value, text) constexpr int name = code(value);
// Both lists expand into this one namespace, so a name may appear only once across the two; a
// second row of the same name fails to compile. A repeated value does compile, and both names
// would then stand for one code with one text to look up, so a new value has to be compared with
// the rows of both lists by hand. Compare all eight digits: kUnknownName, 0x80047065, is the error
// -2147192731, while kIdQueryNotSupported, 0x00047065, is the warning 290917. Changing a value
// changes the code a host receives in LUMOException.
TAMBER_INHERENT_CODES(TAMBER_CODE_CONSTANT)
TAMBER_DRIVER_CODES(TAMBER_CODE_CONSTANT)
#undef TAMBER_CODE_CONSTANT

} // namespace tamberCodes

// Each code's text under the code's name, for a raise whose message is the
// text itself.
namespace tamberTexts {

// Makes one pointer constant from a row and ignores its value. It points to a string literal,
// which has static storage, so it can be kept or passed on without a copy; compare texts by
// content, since equal literals need not share an address. The names repeat those in tamberCodes,
// so the namespace has to be spelled out: tamberCodes::kTimeout is a number, tamberTexts::kTimeout
// is "Timeout exceeded." Using directives for both namespaces would make such a name ambiguous. A
// comma inside a text does not split the row, because a string literal is a single token to the
// preprocessor.
#define TAMBER_TEXT_CONSTANT(name, value, text) constexpr const char* name = text;
// These texts are unfilled. A row with placeholders, used from here as a finished message, shows a
// bare "%s", so such a row has to go by its code through ErrorManagerKR::populateErrorString,
// which fills five placeholders at most. The order of the placeholders is the order of the
// arguments and differs between similar rows: kInvalidValue takes value, method, parameter, but
// kValueNotSupported takes value, parameter, method. With "7", "setRate" and "rate", kInvalidValue
// reads "Invalid value (7) for method setRate, parameter rate." The placeholder before the full
// stop in kFifoOverflow leaves no trace when its argument is empty.
TAMBER_INHERENT_CODES(TAMBER_TEXT_CONSTANT)
TAMBER_DRIVER_CODES(TAMBER_TEXT_CONSTANT)
#undef TAMBER_TEXT_CONSTANT

} // namespace tamberTexts
