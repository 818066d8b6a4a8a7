// Times as a person reads them: clock times in the browser's own time zone
// and "in 28 s" / "3 min ago" countdowns. Pure: the moment to format, the
// present and the time zone are all handed in (the zone defaults to the
// browser's), so the tests need no clock and no particular zone.

const formats = new Map(); // "zone|kind" -> Intl.DateTimeFormat

function format(timeZone, kind) {
  const key = `${timeZone || ''}|${kind}`;
  let f = formats.get(key);
  if (!f) {
    const options =
      kind === 'date'
        ? { day: 'numeric', month: 'short', timeZone }
        : { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZone };
    f = new Intl.DateTimeFormat('en-GB', options);
    formats.set(key, f);
  }
  return f;
}

// "HH:MM:SS" of `ms` (milliseconds since the epoch).
export function clockText(ms, { timeZone } = {}) {
  return format(timeZone, 'clock').format(ms);
}

// "HH:MM:SS.mmm": when an event was received.
export function stampText(ms, opts = {}) {
  return `${clockText(ms, opts)}.${String(((ms % 1000) + 1000) % 1000).padStart(3, '0')}`;
}

// The clock time of `ms`, with its day ("3 Jan 06:00:00") when that is not
// the day of `nowMs` in the same zone.
export function momentText(ms, nowMs, opts = {}) {
  const day = format(opts.timeZone, 'date');
  const clock = clockText(ms, opts);
  return day.format(ms) === day.format(nowMs) ? clock : `${day.format(ms)} ${clock}`;
}

// A duration of `s` whole seconds (s >= 0): "45 s", "4 min 5 s", "2 h 10 min",
// "3 d 4 h". The smaller unit is left out when it is zero.
export function durationText(s) {
  const two = (big, bigUnit, small, smallUnit) => (small ? `${big} ${bigUnit} ${small} ${smallUnit}` : `${big} ${bigUnit}`);
  if (s < 60) return `${s} s`;
  if (s < 3600) return two(Math.floor(s / 60), 'min', s % 60, 's');
  if (s < 86400) return two(Math.floor(s / 3600), 'h', Math.floor((s % 3600) / 60), 'min');
  return two(Math.floor(s / 86400), 'd', Math.floor((s % 86400) / 3600), 'h');
}

// How far `ms` is from `nowMs`: "in 28 s", "now", "3 min 5 s ago".
export function relativeText(ms, nowMs) {
  const s = Math.round((ms - nowMs) / 1000);
  if (s === 0) return 'now';
  return s > 0 ? `in ${durationText(s)}` : `${durationText(-s)} ago`;
}
