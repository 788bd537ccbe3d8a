#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: fuzz/corpus/ from the intake's edge cases, and
fuzz/scenario_corpus/ (scenario text for the scenario reader's fuzzer) from the edge cases of
waits and of lines longer than a block.

Each seed is a little program in the fuzzer's input language (see intake_fuzzer.cpp):
ordinary bytes arrive at the link, TICK and LOG are receive ticks (logging off / on),
TAGS is a tag tick, WAIT(ms) moves the clock, FILL(n, c) sends 65,520 + n copies of c.
"""
import os
import sys

TICK, LOG, TAGS, TABLE = b"\xf4", b"\xf5", b"\xf3", b"\xf6"


def WAIT(ms):
    return b"\xf2" + bytes([ms // 25])


def FILL(n, c):
    return b"\xf1" + bytes([n]) + c.encode()


def rx(*payloads, end=b"\n\r"):
    return b"".join(b"RX: " + p.encode() + end for p in payloads)


SEEDS = {
    "one_report": rx("1,2,3,4") + TICK + TAGS,
    "text_before_marker": b"xyz" + rx("5,6,7,8") + TICK,
    "cr_lf_not_a_terminator": rx("1,2,3,4", end=b"\r\n") + rx("5,6,7,8") + TICK + TICK
    + rx("9,9,9,9") + TICK,
    "cr_lf_reader": rx("1,2,3,4", "5,6,7,8", "9,10,11,12", end=b"\r\n") + TICK + rx("1,2,3,4")
    + TICK,
    "split_across_reads": b"RX: 1,2" + TICK + b",3,4\n" + TICK + b"\r" + TICK,
    "marker_split_across_reads": b"abcR" + TICK + b"X" + TICK + b": 1," + TICK + b"2,3,4\n\r"
    + TICK,
    "marker_at_the_end": b"RX: " + TICK + b"1,2,3,4\n\r" + TICK,
    "three_fields_then_a_good_one": rx("1,2,3", "5,6,7,8") + TICK + TICK + b"x" + TICK,
    "wrong_field_counts_mixed": rx("1,1,1,1", "1,2,3", "2,2,2,2", "1,2,3,4,5", "", "3,3,3,3",
                                   ",,,,,", "4,4,4,4") + LOG,
    "five_fields_over_reads": b"RX: 1,2,3,4," + TICK + b"5\n" + TICK + b"\rRX: 6,6,6,6\n\rRX: 7,7"
    + TICK + b"\n\r" + rx("8,8,8,8") + TICK,
    "five_fields_and_empty_payload": rx("1,2,3,4,5") + TICK + rx("") + TICK + rx("1,2,3,4")
    + TICK,
    "bad_fields_go_on": rx("1,2,x,4", "a,b,c,d", ",,,", " , , , ", "1,2,3,4") + TICK,
    "blanks_around_fields": rx(" 12,  7 ,3  , 0") + rx("\t1,2,3,4") + LOG + TAGS,
    "exponents": rx("1e2,2.5E+1,3e-1,-0.5e1", "7,1e999999999,1,1", "7,1e-400,2.5,3.5",
                    "8,0e999999999,1.5e0,-.5", "9,1.,.1e1,1e", "10,1e+,e1,.") + TICK,
    "limits_of_each_field": rx("9223372036854775807,-9223372036854775808,32767,-32768",
                               "9223372036854775808,1,32768,-32769",
                               "-9223372036854775809,1,1,1",
                               "+0009223372036854775807,9223372036854775806.5,"
                               "2.50000000000000000001,1",
                               "1,9223372036854775807.5,-32768.5,32767.4999") + TICK + TAGS,
    "max_strength_and_history": rx("7,100,3,0", "7,101,2,1", "7,102,5,0", "7,110,5,0",
                                   "07,111,4,0", "7.4,112,4,0", "7,113,4,0", "7,114,4,0",
                                   "7,115,4,0", "7,116,4,0", "7,117,4,0", "7,118,4,0")
    + TICK + TAGS,
    "long_history_samples": rx("1,1,3.00000000000000000000000000000000000000000,0",
                               "1,3,-1234,0", "1,5,-12345,0", "1,7,-23456,0", "1,9,-32768,0",
                               "1,11,-32768,0", "1,13,-32768,0", "1,15,-32768,0",
                               "2,1,-32768.000000000000000000000000000000000,0") + TICK + TAGS,
    "frames_at_the_limits": rx("7,9223372036854775807,5,0", "7,-9223372036854775808,4,0",
                               "7,9223372036854775807,9,0", "7,9223372036854775806,9,0")
    + TICK,
    "averages_round_to_even": rx("3,1,1,0", "3,3,2,0", "4,1,2,0", "4,3,3,0", "5,1,3,0",
                                 "5,3,4,0", "6,1,2.5,0", "16,1,-2.5,0", "17,1,3.5e0,0",
                                 "18,1,-0.4999,0", "19,1,  0.51 ,0") + TICK + TAGS,
    "ageing": rx("7,1,2,0") + TICK + WAIT(3000) + TAGS + WAIT(1000) + TAGS + rx("7,2,5,0")
    + TICK + TAGS + WAIT(975) + TAGS + WAIT(3025) + TAGS,
    "new_table": rx("7,1,2,0") + TICK + TABLE + TAGS + rx("7,1,2,0") + TICK + TAGS,
    "logging_switched": rx("1,2,3,4") + LOG + rx("5,6,7,8") + TICK + rx("1,2,3,4", "x,1,1,1")
    + LOG + TAGS,
    "terminator_across_reads": b"RX: 1,2,3,4\n" + TICK + TICK + b"\r" + TICK
    + b"RX: 1,2,\n,4\n\n\r" + TICK + b"RX: 1,2,3,4\n\n" + TICK + b"\r" + TICK,
    "odd_bytes": b"RX: 1,2,3,4\x00\n\r" + b"\xf0\xff" + rx("1,2,3,4") + b"\xf0\xf4RX: 5,6,7,8\n\r"
    + TICK,
    "longest_payload_kept": b"RX: 1,2,3," + FILL(10, "0") + b"\n\r" + rx("1,2,3,4") + TICK,
    "payload_one_too_long": b"RX: 1,2,3," + FILL(11, "0") + b"\n\r" + rx("1,2,3,4") + TICK
    + b"x" + TICK,
    "long_payload_pending": b"RX: 1,2,3," + TICK + FILL(9, " ") + TICK + b"4\n" + TICK + b"\r"
    + TICK,
    "long_text_without_marker": FILL(255, "z") + TICK + b"zzRX" + TICK + b": 1,2,3,4\n\r"
    + TICK,
    "many_commas_pending": b"RX: 1,2,3,4,5" + TICK + b"6,7" + TICK + b"\n\r" + rx("1,2,3,4")
    + TICK + b"y" + TICK,
}

LONG = b"x" * 5000

SCENARIO_SEEDS = {
    "wait_a_year": b"wait 31536000\nrx RX: 1,2,3,4\\n\\r\nbuffer\nrows\n",
    "wait_a_year_and_a_moment": b"wait 31536000.001\n",
    "wait_ten_digits": b"rx a\nbuffer\nwait 9999999999\nbuffer\n",
    "wait_twelve_digits": b"wait 999999999999.999\n",
    "wait_thirteen_digits": b"wait 9999999999999\n",
    "waits_add_up_past_a_year": b"wait 20000000\n\nwait 11536000\n# on\nwait 0.001\nwait 1\n",
    "waits_just_a_year": b"".join(b"wait 86400\n" for _ in range(365)) + b"wait 0.001\n",
    "negative_waits": b"wait -1\nwait -0.5\nwait -9999999999\n",
    "garbage_waits": b"wait 1e3\nwait 0x10\nwait +1\nwait .5\nwait 1.\nwait 1.2345\n"
    b"wait  5\nwait 5s\nwait 1,5\nwait \n",
    "wait_with_blanks_after": b"wait 2.5 \t\r\nwait 3" + b" " * 3000 + b"\n",
    "long_rx_with_escapes": b"rx " + b"ab\\x4C\\\\\\n\\r" * 700 + b"\r\nbuffer\n",
    "escape_cut_at_the_end": b"rx " + LONG + b"\\x4",
    "long_command": b"buffer\n" + LONG + b"\nrows\n",
    "long_comment": b"# " + LONG + b"\n# lost\nrx a\n# back\n",
    "long_blank_line": b" " * 5000 + b"\r\nbuffer" + b" " * 3000 + b"x\n",
    "no_final_line_feed": b"rx RX: 1,2,3,4\\n\\r\nbuffer\nrx tail",
    "carriage_returns": b"rx a\r\r\nbuffer\r\nlog on\r\nwait 1\r\n\r\n",
}


def write(folder, seeds):
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), folder)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(seeds)} seeds to {out}", file=sys.stderr)


def main():
    write("corpus", SEEDS)
    write("scenario_corpus", SCENARIO_SEEDS)


if __name__ == "__main__":
    main()
