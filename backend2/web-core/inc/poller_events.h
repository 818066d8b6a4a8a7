#pragma once
// The types of the events that carry the plug-in's pollers' answers: every
// subscriber gets one of each every few seconds, changed or not. Clients
// that show only changes (webcfg subscribe) know them by these texts.
//
// Thread rules: any thread; constants only.

namespace poller_events {

inline constexpr char kIsChangedType[] = "ALARM_WEB_IS_CONFIGURATION_CHANGED";
inline constexpr char kEditModeType[] = "ALARM_WEB_IS_EDIT_MODE_AVAILABLE";

}  // namespace poller_events
