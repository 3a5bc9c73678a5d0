#!/usr/bin/python3
"""A fake media player on the session bus (MPRIS 2) for the Spotify tests.

Usage: fake_mpris_player.py [bus name]   (default org.mpris.MediaPlayer2.spotify)

Records every call made to it. The test drives it through the interface org.nubix.FakePlayer:
  Update(json)  merges the keys into its state and sends PropertiesChanged; answers when it went
                out (wall-clock ms)
  Burst(n)      sends PropertiesChanged n times
  Calls()       the recorded calls as JSON: [[method, args...], ...]
  Forget()      empties the record
State keys: title, artist (list), album, length (us), trackid, artUrl, status, position (us),
shuffle, loop, canControl, canSeek, canPause, canGoNext, canGoPrevious, canRaise.
"""
import json
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ROOT = "org.mpris.MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
PROPS = "org.freedesktop.DBus.Properties"
TEST = "org.nubix.FakePlayer"
PATH = "/org/mpris/MediaPlayer2"


class Player(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.calls = []
        self.state = {
            "title": "", "artist": [], "album": "", "length": 0, "trackid": "/com/spotify/track/none",
            "artUrl": "", "status": "Stopped", "position": 0, "shuffle": False, "loop": "None",
            "canControl": True, "canSeek": True, "canPause": True, "canGoNext": True,
            "canGoPrevious": True, "canRaise": True,
        }

    def player_props(self):
        s = self.state
        metadata = dbus.Dictionary({
            "mpris:trackid": dbus.ObjectPath(s["trackid"]),
            "xesam:title": dbus.String(s["title"]),
            "xesam:artist": dbus.Array([dbus.String(a) for a in s["artist"]], signature="s"),
            "xesam:album": dbus.String(s["album"]),
            "mpris:length": dbus.Int64(s["length"]),
            "mpris:artUrl": dbus.String(s["artUrl"]),
        }, signature="sv")
        return dbus.Dictionary({
            "Metadata": metadata,
            "PlaybackStatus": dbus.String(s["status"]),
            "Position": dbus.Int64(s["position"]),
            "Shuffle": dbus.Boolean(s["shuffle"]),
            "LoopStatus": dbus.String(s["loop"]),
            "CanControl": dbus.Boolean(s["canControl"]),
            "CanSeek": dbus.Boolean(s["canSeek"]),
            "CanPause": dbus.Boolean(s["canPause"]),
            "CanPlay": dbus.Boolean(True),
            "CanGoNext": dbus.Boolean(s["canGoNext"]),
            "CanGoPrevious": dbus.Boolean(s["canGoPrevious"]),
        }, signature="sv")

    def root_props(self):
        return dbus.Dictionary({"CanRaise": dbus.Boolean(self.state["canRaise"]),
                                "Identity": dbus.String("Spotify")}, signature="sv")

    def props(self, iface):
        return self.root_props() if iface == ROOT else self.player_props()

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        self.calls.append(["Get", str(iface), str(prop)])
        return self.props(iface)[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        self.calls.append(["GetAll", str(iface)])
        return self.props(iface)

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, iface, prop, value):
        if prop == "Shuffle":
            value = bool(value)
            self.state["shuffle"] = value
        elif prop == "LoopStatus":
            value = str(value)
            self.state["loop"] = value
        self.calls.append(["Set", str(prop), value])

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    @dbus.service.signal(PLAYER, signature="x")
    def Seeked(self, position):
        pass

    @dbus.service.method(PLAYER)
    def PlayPause(self):
        self.calls.append(["PlayPause"])

    @dbus.service.method(PLAYER)
    def Next(self):
        self.calls.append(["Next"])

    @dbus.service.method(PLAYER)
    def Previous(self):
        self.calls.append(["Previous"])

    @dbus.service.method(PLAYER, in_signature="ox")
    def SetPosition(self, track, position):
        self.calls.append(["SetPosition", str(track), int(position)])
        self.state["position"] = int(position)

    @dbus.service.method(ROOT)
    def Raise(self):
        self.calls.append(["Raise"])

    def changed(self):
        props = self.player_props()
        self.PropertiesChanged(PLAYER, {"Metadata": props["Metadata"], "PlaybackStatus": props["PlaybackStatus"]}, [])

    @dbus.service.method(TEST, in_signature="s", out_signature="d")
    def Update(self, text):
        """Returns the wall-clock time (ms since 1970) at which the notification went out."""
        self.state.update(json.loads(text))
        sent = time.time() * 1000.0
        self.changed()
        return sent

    @dbus.service.method(TEST, in_signature="u")
    def Burst(self, n):
        for _ in range(n):
            self.changed()

    @dbus.service.method(TEST, out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(TEST)
    def Forget(self):
        self.calls = []


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "org.mpris.MediaPlayer2.spotify"
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus)
    keep = dbus.service.BusName(name, bus)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del keep, player


if __name__ == "__main__":
    main()
