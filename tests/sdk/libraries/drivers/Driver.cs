// The C# library under the kit's behaviour tests: one command a line on stdin, one event a line on stdout
// (tab-separated, texts %-escaped in commands), the same lines as driver.py and driver.c. See
// behaviour.test.mjs.

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Threading;
using Pelto;

static class Driver
{
    static readonly object OutLock = new object();

    static void Say(params object[] fields)
    {
        var texts = new string[fields.Length];
        for (int i = 0; i < fields.Length; i++)
        {
            texts[i] = Convert.ToString(fields[i], CultureInfo.InvariantCulture);
        }
        lock (OutLock)
        {
            Console.Out.Write(string.Join("\t", texts) + "\n");
            Console.Out.Flush();
        }
    }

    static double Number(string text)
    {
        string lower = text.ToLowerInvariant();
        return lower == "nan" ? double.NaN : lower == "inf" ? double.PositiveInfinity : lower == "-inf" ? double.NegativeInfinity
             : double.Parse(text, NumberStyles.Float, CultureInfo.InvariantCulture);
    }

    // The words of the lists as the enumerations; any other word as a value outside them, as a careless cast would.
    static LifeState Life(string word)
    {
        return word == "alive" ? LifeState.Alive : word == "dead" ? LifeState.Dead : word == "unknown" ? LifeState.Unknown : (LifeState)7;
    }

    static LinkState Link(string word)
    {
        return word == "connected" ? LinkState.Connected : word == "disconnected" ? LinkState.Disconnected : (LinkState)7;
    }

    static PeltoAdapter adapter;
    static List<PeltoPlayer> players = new List<PeltoPlayer>();
    static PeltoLobby lobby;
    static List<PeltoPlayer> roomPlayers = new List<PeltoPlayer>();
    static PeltoLobby roomLobby;

    static void Report(string[] f, bool quiet)
    {
        // Its own first use of the clock (compiled on first call) stays out of the time it measures.
        var clock = Stopwatch.StartNew();
        clock.Restart();
        GC.KeepAlive(clock.ElapsedTicks);
        bool stored;
        if (f[0] == "position")
        {
            double x = Number(f[1]), y = Number(f[2]), z = Number(f[3]);
            double? facing = f[4] == "-" ? (double?)null : Number(f[4]);
            LifeState life = Life(f[5]);
            LinkState link = Link(f[6]);
            clock.Restart();
            stored = adapter.UpdatePosition(x, y, z, facing, life, link);
        }
        else
        {
            clock.Restart();
            stored = adapter.UpdateRoom(roomPlayers, roomLobby);
        }
        long micros = clock.ElapsedTicks * 1000000 / Stopwatch.Frequency;
        if (!quiet)
        {
            Say("update", stored ? "ok" : "refused", micros);
        }
    }

    static void Main()
    {
        string[] last = null;
        string line;
        while ((line = Console.In.ReadLine()) != null)
        {
            string[] f = line.Split('\t');
            for (int i = 0; i < f.Length; i++)
            {
                f[i] = Uri.UnescapeDataString(f[i]);
            }
            switch (f[0])
            {
            case "open":
                int interval = int.Parse(f[3], CultureInfo.InvariantCulture);
                adapter = interval > 0 ? new PeltoAdapter(f[1], int.Parse(f[2], CultureInfo.InvariantCulture), interval)
                                       : new PeltoAdapter(f[1], int.Parse(f[2], CultureInfo.InvariantCulture));
                adapter.Refused += r => Say("refusal", r.Status, r.Error, r.KeyPath.Length > 0 ? r.KeyPath : "-", r.Repeated, r.Message,
                                            r.Detail.Length > 0 ? r.Detail : "-");
                Say("opened");
                break;
            case "player":
                players.Add(new PeltoPlayer
                {
                    GamePlayerId = f[1], DisplayName = f[2], X = Number(f[3]), Y = Number(f[4]), Z = Number(f[5]),
                    FacingRadians = f[6] == "-" ? (double?)null : Number(f[6]), LifeState = Life(f[7]), LinkState = Link(f[8]),
                    IsLocalPlayer = f[9] == "1",
                });
                break;
            case "lobby":
                lobby = new PeltoLobby { Code = f[1], Region = f[2], InstanceId = f[3] };
                break;
            case "position":
            case "room":
                last = f;
                if (f[0] == "room")
                {
                    roomPlayers = players;
                    roomLobby = lobby;
                    players = new List<PeltoPlayer>();
                    lobby = null;
                }
                Report(f, false);
                break;
            case "repeat":
                int count = int.Parse(f[1], CultureInfo.InvariantCulture), pause = int.Parse(f[2], CultureInfo.InvariantCulture);
                for (int i = 0; i < count; i++)
                {
                    Report(last, true);
                    Thread.Sleep(pause);
                }
                Say("repeated", count);
                break;
            case "flush":
                Say("flush", adapter.Flush(TimeSpan.FromMilliseconds(int.Parse(f[1], CultureInfo.InvariantCulture))) ? 1 : 0);
                break;
            case "session":
                var waited = Stopwatch.StartNew();
                while (adapter.Session == null && waited.ElapsedMilliseconds < int.Parse(f[1], CultureInfo.InvariantCulture))
                {
                    Thread.Sleep(10);
                }
                Say("session", adapter.Session == null ? 0 : 1);
                break;
            case "stats":
                Say("stats", "accepted=" + adapter.AcceptedCount.ToString(CultureInfo.InvariantCulture),
                    "replaced=" + adapter.ReplacedCount.ToString(CultureInfo.InvariantCulture),
                    "connections=" + adapter.ConnectionsOpened.ToString(CultureInfo.InvariantCulture),
                    "session=" + (adapter.Session == null ? "0" : "1"));
                break;
            case "close":
                var closing = Stopwatch.StartNew();
                adapter.Dispose();
                Say("closed", closing.ElapsedMilliseconds);
                return;
            }
        }
    }
}
