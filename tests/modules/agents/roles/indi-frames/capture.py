#!/usr/bin/env python3
"""Captures the INDI frames the frame tests read, from Debian's indi_simulator_ccd.

Run inside a private network namespace with loopback up, from this folder:

    unshare -rn sh -c 'ip link set lo up && python3 capture.py'

It starts indiserver on a loopback port with the CCD simulator, sets a 160 x 120 sensor, and
takes one frame of the raw stream (".stream", 8-bit, cut to 160 x 120 by "CCD_STREAM_FRAME"),
one 0.1 s exposure as it comes (".fits"), one with "CCD_COMPRESSION" on (".fits.fz"), and one of
headerless pixels binned 2 x 2 with compression on (".bin.z"), each written as
simulator[-binned]<format>.
"""
import base64
import os
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

DEVICE = "CCD Simulator"
WIDTH, HEIGHT = 160, 120
PORT = int(os.environ.get("CAPTURE_PORT", "7631"))


class Indi:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.parser = ET.XMLPullParser(events=("start", "end"))
        self.parser.feed(b"<stream>")
        self.depth = 0

    def send(self, xml):
        self.sock.sendall(xml.encode() + b"\n")

    def elements(self):
        """Yields complete top-level elements as they arrive."""
        while True:
            for event, element in self.parser.read_events():
                if event == "start":
                    self.depth += 1
                else:
                    self.depth -= 1
                    if self.depth == 1:
                        yield element
            data = self.sock.recv(1 << 20)
            if not data:
                return
            self.parser.feed(data)

    def wait(self, predicate, limit=60):
        end = time.time() + limit
        for element in self.elements():
            if predicate(element):
                return element
            if time.time() > end:
                break
        sys.exit("timed out")


def number(name, items):
    body = "".join(f'<oneNumber name="{k}">{v}</oneNumber>' for k, v in items.items())
    return f'<newNumberVector device="{DEVICE}" name="{name}">{body}</newNumberVector>'


def switch(name, item):
    return f'<newSwitchVector device="{DEVICE}" name="{name}"><oneSwitch name="{item}">On</oneSwitch></newSwitchVector>'


def blob(element):
    one = element.find("oneBLOB")
    return base64.b64decode(one.text or ""), one.get("format")


def main():
    work = tempfile.mkdtemp()
    server = subprocess.Popen(["indiserver", "-p", str(PORT), "-u", os.path.join(work, "indi.sock"),
                               "indi_simulator_ccd"], stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.5)
        indi = Indi(PORT)
        indi.send('<getProperties version="1.7"/>')
        indi.wait(lambda e: e.get("name") == "CONNECTION")
        indi.send(switch("CONNECTION", "CONNECT"))
        settings = indi.wait(lambda e: e.tag == "defNumberVector" and e.get("name") == "SIMULATOR_SETTINGS")
        indi.wait(lambda e: e.tag == "defNumberVector" and e.get("name") == "CCD_EXPOSURE")
        indi.send(f'<enableBLOB device="{DEVICE}" name="CCD1">Also</enableBLOB>')
        # A stream first, at the simulator's own sensor size (a stream on a sensor made
        # smaller than its settings' minimum ends the driver), cut to 160 x 120.
        indi.send(number("CCD_STREAM_FRAME", {"X": 0, "Y": 0, "WIDTH": WIDTH, "HEIGHT": HEIGHT}))
        indi.send(switch("CCD_STREAM_ENCODER", "RAW"))
        indi.send(switch("CCD_VIDEO_STREAM", "STREAM_ON"))
        data, fmt = blob(indi.wait(lambda e: e.tag == "setBLOBVector" and e.get("name") == "CCD1"
                                   and e.find("oneBLOB").get("format", "").startswith(".stream")))
        indi.send(switch("CCD_VIDEO_STREAM", "STREAM_OFF"))
        time.sleep(1)
        with open("simulator" + fmt, "wb") as out:
            out.write(data)
        print(fmt, len(data))
        # The driver reads the whole vector: send every item, two of them changed.
        values = {n.get("name"): n.text.strip() for n in settings.findall("defNumber")}
        values.update({"SIM_XRES": WIDTH, "SIM_YRES": HEIGHT})
        indi.send(number("SIMULATOR_SETTINGS", values))
        indi.wait(lambda e: e.tag == "setNumberVector" and e.get("name") == "CCD_INFO")
        indi.send(number("CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": WIDTH, "HEIGHT": HEIGHT}))
        time.sleep(1)
        indi.send(f'<enableBLOB device="{DEVICE}" name="CCD1">Also</enableBLOB>')
        for compressed in (False, True):
            indi.send(switch("CCD_COMPRESSION", "INDI_ENABLED" if compressed else "INDI_DISABLED"))
            time.sleep(0.5)
            indi.send(number("CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": 0.1}))
            data, fmt = blob(indi.wait(lambda e: e.tag == "setBLOBVector" and e.get("name") == "CCD1"))
            with open("simulator" + fmt, "wb") as out:
                out.write(data)
            print(fmt, len(data))
        # Headerless pixels, binned 2 x 2, compressed (".bin.z": the driver sends its whole
        # sensor-sized buffer, mostly zeros, which zlib keeps small).
        indi.send(switch("CCD_TRANSFER_FORMAT", "FORMAT_NATIVE"))
        indi.send(number("CCD_BINNING", {"HOR_BIN": 2, "VER_BIN": 2}))
        time.sleep(1)
        indi.send(number("CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": 0.1}))
        data, fmt = blob(indi.wait(lambda e: e.tag == "setBLOBVector" and e.get("name") == "CCD1"))
        with open("simulator-binned" + fmt, "wb") as out:
            out.write(data)
        print(fmt, len(data))
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
