#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

The seeds are kept in the repository; run this again only to change them.
Inputs that once made a target fail are added by hand as crash-<what>
files and are not touched here.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DELIM = b"\x05\x07\x07\x05"


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def alarm(code, tbr=0, ap_id=b"", text=b"", nul=True):
    rec = bytearray(120)
    struct.pack_into("<I", rec, 0, code)
    struct.pack_into("<i", rec, 24, tbr)
    rec[56:56 + min(len(ap_id), 64)] = ap_id[:64]
    rec += text
    if nul:
        rec += b"\0"
    return bytes(rec)


def message(command, payload=b""):
    return struct.pack(">H", command) + bytes(50) + payload


ALARMS = {
    "shutdown-timer": alarm(90, tbr=30),
    "techsupport-started": alarm(1100, ap_id=b"ap-1", text=b'{"a":1}'),
    "techsupport-not-json": alarm(1101, text=b"{not json"),
    "techsupport-empty-text": alarm(1102, ap_id=b"ap-7"),
    "traffic-dump-success": alarm(1111, text=b'{"file":"dump.pcap","size":12}'),
    "traffic-dump-empty-text": alarm(1110),
    "ap-client-mac": alarm(1010, ap_id=b"ap-2", text=b'{"client_mac":"00:11:22:33:44:55"}'),
    "ap-client-mac-number": alarm(1010, text=b'{"client_mac":5}'),
    "ap-array-text": alarm(1000, ap_id=b"ap-3", text=b"[1,2]"),
    "ap-id-fills-field": alarm(1001, ap_id=b"A" * 64, text=b"{}"),
    "ap-id-not-utf8": alarm(1002, ap_id=b"\xff\xfe", text=b'{"client_mac":1}'),
    "code-max": alarm(0xFFFFFFFF),
    "unknown-code": alarm(12345, text=b"\xc3\xa9"),
    "text-without-nul": alarm(1010, text=b'{"client_mac":"x"}', nul=False),
    "fixed-part-only": alarm(90, nul=False),
}

# event2jsonString: whole maep records.
for cmd in (4852, 4858, 4859, 4860):
    write("fuzz_event2json", "cfgmgr-%d" % cmd, message(cmd))
write("fuzz_event2json", "cfgmgr-command-only", struct.pack(">H", 4852))
write("fuzz_event2json", "unknown-command", message(0x1820, alarm(90)))
write("fuzz_event2json", "alarm-header-only", message(8216))
write("fuzz_event2json", "alarm-short-payload", message(8216, alarm(90)[:60]))
write("fuzz_event2json", "one-byte", b"\x20")
for name, rec in ALARMS.items():
    write("fuzz_event2json", "alarm-" + name, message(8216, rec))

# alarm2jsonString: alarm records alone.
for name, rec in ALARMS.items():
    write("fuzz_alarm2json", name, rec)
write("fuzz_alarm2json", "short-record", alarm(90)[:119])

# The alarm message handler: whole messages with their NUL.
for name, text in {
    "reload": '{"info":[{"data":{"time_before_reload":1700000000},"key":"system-reload"}],'
              '"name":"ALARM_ENVMON_SHUTDOWN_TIMER","type":90}',
    "reload-no-time": '{"info":[{"data":{},"key":"system-reload"}],"name":"X","type":90}',
    "reload-no-data": '{"info":[{"key":"system-reload"}],"type":90}',
    "reload-fraction": '{"info":[{"data":{"time_before_reload":12.9},"key":"system-reload"}]}',
    "reload-negative-fraction": '{"info":[{"data":{"time_before_reload":-1e300},"key":"system-reload"}]}',
    "reload-true": '{"info":[{"data":{"time_before_reload":true},"key":"system-reload"}]}',
    "reload-wide": '{"info":[{"data":{"time_before_reload":18446744073709551615},"key":"system-reload"}]}',
    "reload-string": '{"info":[{"data":{"time_before_reload":"30"},"key":"system-reload"}]}',
    "reload-data-array": '{"info":[{"data":[1],"key":"system-reload"}]}',
    "key-case": '{"info":[{"data":{"time_before_reload":5},"key":"System-Reload"}]}',
    "key-number": '{"info":[{"key":7}]}',
    "info-missing": '{"name":"ALARM_LINK_UP","type":20}',
    "info-empty": '{"info":[],"type":20}',
    "info-object": '{"info":{"0":{"key":"system-reload"}}}',
    "top-array": '[{"info":[{"key":"system-reload"}]}]',
    "not-json": "system-reload {",
    "comment": '/* c */ {"info":[{"key":"system-reload"}]}',
}.items():
    write("fuzz_alarm_message", name, text.encode() + b"\0")
write("fuzz_alarm_message", "only-nul", b"\0")
write("fuzz_alarm_message", "no-terminator", b'{"info":[{"key":"system-reload"}]}')

# peers_lookup2: directory files.
write("fuzz_peers_lookup2", "peer-60", "60:91:webs:true:/var/sockets/vorn_webs.sock\n")
write("fuzz_peers_lookup2", "several",
      "1:2:vornd:true:/var/sockets/vornd.sock\n3:4:cfgmgr:false:\n"
      "60:91:webs:true:/var/sockets/vorn_webs.sock\n60:92:other:true:/second\n")
write("fuzz_peers_lookup2", "no-socket", "60:91:webs:false:/tmp/x\n")
write("fuzz_peers_lookup2", "upper-true", "60:91:webs:TRUE:/tmp/x\n")
write("fuzz_peers_lookup2", "three-colons", "60:91:webs:true 60:91:w2:true:/b\n")
write("fuzz_peers_lookup2", "colon-in-path", "60:91:webs:true:/a:b\n")
write("fuzz_peers_lookup2", "long-name", "60:91:%s:true:%s\n" % ("n" * 40, "/" + "p" * 130))
write("fuzz_peers_lookup2", "wide-second", "60:65627:webs:true:/x\n")
write("fuzz_peers_lookup2", "signs-and-junk", " +60x:  -5y:webs:true:/x\n")
write("fuzz_peers_lookup2", "no-digits", "webs:91:webs:true:/x\n60::webs:true:/y\n")
write("fuzz_peers_lookup2", "huge-id", "99999999999999999999:1:a:true:/x\n-2147483649:1:b:true:/y\n")
write("fuzz_peers_lookup2", "empty", "")

# check_contains: REQUEST NUL SPEC.
SPEC = '{"args.user.sid":0,"sub_id":0}'
for name, req, spec in [
    ("subscribe", '{"method":"subscribe","sub_id":1,"args":{"user":{"sid":7}}}', SPEC),
    ("missing", '{"method":"subscribe"}', SPEC),
    ("wrong-types", '{"sub_id":1.5,"args":{"user":{"sid":"7"}}}', SPEC),
    ("not-object-step", '{"args":{"user":[1]},"sub_id":-1}', SPEC),
    ("request-array", "[1,2]", SPEC),
    ("spec-array", "{}", '["sub_id"]'),
    ("spec-empty", "null", "{}"),
    ("spec-types", '{"a":"x","b":true,"c":{},"d":[],"e":null,"f":2}',
     '{"a":"","b":false,"c":{},"d":[],"e":null,"f":0.5,"g":0}'),
    ("dots", '{"":{"":1},"a..b":1}', '{".":0,"a..b":0,"":0,"a.":0}'),
]:
    write("fuzz_check_contains", name, req.encode() + b"\0" + spec.encode())

# extract_sid_from_message.
for name, text in {
    "sid": '{"sid":7,"event":"x"}',
    "broadcast": '{"sid":-1}',
    "min": '{"sid":-2147483648}',
    "too-big": '{"sid":2147483648}',
    "unsigned-max": '{"sid":18446744073709551615}',
    "fraction": '{"sid":7.0}',
    "string": '{"sid":"7"}',
    "no-sid": '{"user":7}',
    "array": "[7]",
    "duplicate": '{"sid":1,"sid":2}',
    "not-json": "sid=7",
    "comment": '/**/{"sid":3}',
}.items():
    write("fuzz_extract_sid", name, text)
write("fuzz_extract_sid", "nul-inside", b'{"sid":1}\0{"sid":2}')


# The event library's delimiter splitting: [flags][delim][limit][len, bytes]...
def unpack_input(delim, limit, chunks, unframed=False):
    flags = (len(delim) - 1) | (0x08 if unframed else 0)
    out = bytes([flags]) + delim + bytes([limit])
    for c in chunks:
        out += bytes([len(c)]) + c
    return out


write("fuzz_hv_unpack", "nul-alarm", unpack_input(b"\0", 0x80, [b'{"a":1}\0{"b"', b":2}\0"]))
write("fuzz_hv_unpack", "client-delim-split",
      unpack_input(DELIM, 0x80, [b"one\x05\x07", b"\x07\x05two\x05", b"\x07\x07\x05"]))
write("fuzz_hv_unpack", "overlapping-start",
      unpack_input(b"\x05\x05\x07", 0x80, [b"x\x05\x05", b"\x05\x07y\x05", b"\x05\x07"]))
write("fuzz_hv_unpack", "over-limit", unpack_input(b"\0", 3, [b"1234567890abc", b"\0"]))
write("fuzz_hv_unpack", "exactly-limit", unpack_input(b"\n", 1, [b"abc\n", b"d\n"]))
write("fuzz_hv_unpack", "eight-byte-delim",
      unpack_input(b"ABCDEFGH", 0x80, [b"xxABCD", b"EFG", b"HyyABCDEFGHABCDEFGH"]))
write("fuzz_hv_unpack", "unframed", unpack_input(b"\0", 0x80, [b"a\0b", b"c"], unframed=True))
write("fuzz_hv_unpack", "unfinished-at-end", unpack_input(b"\0", 0x80, [b"a\0bcd"]))


# The host's requests: [limit][cut][stream].
def host_input(stream, cut=255, limit=0x80):
    return bytes([limit, cut - 1]) + stream


def req(text):
    return text.encode() + DELIM


write("fuzz_host_requests", "login-then-call",
      host_input(req('{"method":"session.login","args":{"user":"admin","password":"x"}}') +
                 req('{"method":"configuration.get","args":{"user":{"sid":1}}}'), cut=7))
write("fuzz_host_requests", "subscribe",
      host_input(req('{"method":"subscribe","sub_id":1,"args":{"user":{"sid":99}}}'), cut=1))
write("fuzz_host_requests", "args-not-object",
      host_input(req('{"method":"x","args":[1]}') + req('{"method":"session.logout"}')))
write("fuzz_host_requests", "malformed",
      host_input(req("[1,2]") + req('{"method":5}') + req("not json") + req("")))
write("fuzz_host_requests", "login-answer-shape",
      host_input(req('{"data":{"sid":2147483648,"user":"a"}}') + req('{"data":{"sid":3,"user":"b"}}')))
write("fuzz_host_requests", "split-delimiter",
      host_input(req('{"method":"a"}') + b'{"method":"b"}\x05\x07\x07', cut=3))
write("fuzz_host_requests", "over-limit", host_input(b"x" * 40 + DELIM, cut=9, limit=20))
write("fuzz_host_requests", "limit-exact", host_input(b"y" * 16 + DELIM + b"z" * 17, limit=16))
write("fuzz_host_requests", "utf8",
      host_input(req('{"method":"x","v":"\u00e9\\ud83d\\ude00"}') + req('{"method":"x","v":"\\udc00"}')))

# The publisher splitters: [8-byte seed of the read sizes][stream].
SEED = struct.pack(">Q", 0x9E3779B97F4A7C15)
CFG = message(4852)
ALARM = message(8216, alarm(90, tbr=30, ap_id=b"ap-1", text=b'{"client_mac":"aa"}'))
write("fuzz_maep_splitter", "burst", SEED + CFG + ALARM + message(4860) + ALARM)
write("fuzz_maep_splitter", "ap-id-without-nul",
      SEED + message(8216, alarm(7, ap_id=b"x" * 64, text=b"")) + CFG)
write("fuzz_maep_splitter", "unknown-command", SEED + CFG + message(0x1820, b"tail") + CFG)
write("fuzz_maep_splitter", "unfinished", SEED + ALARM[:100])
write("fuzz_maep_splitter", "one-read", bytes(8) + CFG + ALARM + CFG)
write("fuzz_mgr_api_splitter", "together",
      SEED + b'{"sid":5,"m":"}{"}\n[1,{"a":[]}]\0{"sid":-1}Z')
write("fuzz_mgr_api_splitter", "escapes", SEED + b'{"t":"\\"}\\\\"}}{"u":"\\\\\\""}\n')
write("fuzz_mgr_api_splitter", "undelimited", SEED + b'{"a":1}\n "text"\n{"b":2}\n')
write("fuzz_mgr_api_splitter", "unfinished", SEED + b'{"a":[1,2')
write("fuzz_mgr_api_splitter", "one-read", bytes(8) + b'{"sid":7}\n')
