#!/usr/bin/env python3
"""A foreign INDI client: plain INDI 1.7 XML over a loopback socket, nothing of ours.

    indi_frame_client.py PORT DEVICE OUTPUT_FOLDER FORMAT...

Connects DEVICE with "CONNECTION" "CONNECT", asks for its frames with enableBLOB Also, and for
each FORMAT (an item of "CCD_TRANSFER_FORMAT") switches to it, exposes 0.1 s through
"CCD_EXPOSURE" "CCD_EXPOSURE_VALUE" and writes the "CCD1" BLOB it receives to
OUTPUT_FOLDER/FORMAT<the BLOB's format>. Prints "size WIDTH HEIGHT" from "CCD_INFO" and a line
"frame FORMAT FILE" per frame. Exits 1 with the reason on stderr when the server closes or nothing
comes for 60 s.
"""

import base64
import os
import socket
import sys
import xml.etree.ElementTree as ET

TIMEOUT_SECONDS = 60


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_SECONDS)
        self.parser = ET.XMLPullParser(events=("start", "end"))
        self.parser.feed("<stream>")  # INDI is a stream of top-level elements: wrap them
        self.depth = 0
        self.ready = []

    def send(self, text):
        self.sock.sendall(text.encode())

    def next_message(self):
        while not self.ready:
            data = self.sock.recv(1 << 20)
            if not data:
                raise RuntimeError("the server closed the connection")
            self.parser.feed(data)
            for event, element in self.parser.read_events():
                if event == "start":
                    self.depth += 1
                    continue
                self.depth -= 1
                if self.depth == 1:  # a whole message, a child of the wrapper
                    self.ready.append(element)
        return self.ready.pop(0)

    def wait_for(self, tag, device, name):
        while True:
            m = self.next_message()
            if m.tag == tag and m.get("device") == device and m.get("name") == name:
                return m


def step(text):
    """Where the client is, on stderr, for the test's log."""
    print("indi_frame_client:", text, file=sys.stderr, flush=True)


def main():
    port, device, folder, formats = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
    c = Client(port)
    c.send("<getProperties version='1.7'/>")
    step("waiting for CONNECTION")
    c.wait_for("defSwitchVector", device, "CONNECTION")
    step("connecting")
    c.send(f"<newSwitchVector device='{device}' name='CONNECTION'>"
           "<oneSwitch name='CONNECT'>On</oneSwitch></newSwitchVector>")
    # A property is written only once it is defined, as any INDI client does.
    defined = {}
    while not {"CCD_INFO", "CCD_TRANSFER_FORMAT", "CCD_EXPOSURE", "CCD1"} <= defined.keys():
        m = c.next_message()
        if m.tag.startswith("def") and m.get("device") == device:
            defined[m.get("name")] = m
    size = {n.get("name"): n.text.strip() for n in defined["CCD_INFO"]}
    print("size", int(float(size["CCD_MAX_X"])), int(float(size["CCD_MAX_Y"])), flush=True)
    c.send(f"<enableBLOB device='{device}'>Also</enableBLOB>")
    for item in formats:
        step("format " + item)
        c.send(f"<newSwitchVector device='{device}' name='CCD_TRANSFER_FORMAT'>"
               f"<oneSwitch name='{item}'>On</oneSwitch></newSwitchVector>")
        while True:
            m = c.wait_for("setSwitchVector", device, "CCD_TRANSFER_FORMAT")
            on = [s.get("name") for s in m if s.text.strip() == "On"]
            if on == [item]:
                break
        step("exposing")
        c.send(f"<newNumberVector device='{device}' name='CCD_EXPOSURE'>"
               "<oneNumber name='CCD_EXPOSURE_VALUE'>0.1</oneNumber></newNumberVector>")
        blob = c.wait_for("setBLOBVector", device, "CCD1")
        one = blob.find("oneBLOB")
        if one is None or one.get("name") != "CCD1":
            raise RuntimeError("no oneBLOB CCD1 in the frame")
        data = base64.b64decode("".join(one.text.split()))
        if len(data) != int(one.get("size")):
            raise RuntimeError(f"{len(data)} bytes decoded, the BLOB says {one.get('size')}")
        path = os.path.join(folder, item + one.get("format"))
        with open(path, "wb") as f:
            f.write(data)
        print("frame", item, path, flush=True)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the reason for the test's log
        print(e, file=sys.stderr)
        sys.exit(1)
