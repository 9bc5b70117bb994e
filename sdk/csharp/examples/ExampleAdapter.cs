// Example adapter: plays a small moving scene and reports it to PELTO VARAREV.
//
//   mono ExampleAdapter.exe --game repo       one player walking a circle ("repo_pc_v1", positions)
//   mono ExampleAdapter.exe --game among-us   four players and a lobby ("among_us_pc_v1", room snapshots)
//
// Options: --port N, --packets N (0: no limit), --seconds S, --interval-ms N, --offset X (moves the scene
// along x; beyond 1,000,000 the program refuses it), --culture NAME (as a game might set it: de-DE writes
// 1,5), --refusal-delay-ms N (the refusal handler takes N ms more, like a slow log). Runs for --packets
// reports or --seconds, whichever ends first, waits for the last report to be answered and prints a
// summary: reports made, reports replaced by a newer one before they were sent (the library sends only the
// newest), packets accepted, refusals told.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.Threading;
using Pelto;

static class ExampleAdapter
{
    static int Main(string[] args)
    {
        string game = "repo";
        int port = PeltoAdapter.DefaultPort, packets = 100, intervalMs = 40, refusalDelayMs = 0;
        double seconds = 30, offset = 0;
        for (int i = 0; i + 1 < args.Length; i += 2)
        {
            string value = args[i + 1];
            switch (args[i])
            {
            case "--game": game = value; break;
            case "--port": port = int.Parse(value, CultureInfo.InvariantCulture); break;
            case "--packets": packets = int.Parse(value, CultureInfo.InvariantCulture); break;
            case "--seconds": seconds = double.Parse(value, CultureInfo.InvariantCulture); break;
            case "--interval-ms": intervalMs = int.Parse(value, CultureInfo.InvariantCulture); break;
            case "--offset": offset = double.Parse(value, CultureInfo.InvariantCulture); break;
            case "--refusal-delay-ms": refusalDelayMs = int.Parse(value, CultureInfo.InvariantCulture); break;
            case "--culture":
                var culture = new CultureInfo(value);
                CultureInfo.DefaultThreadCurrentCulture = culture;
                Thread.CurrentThread.CurrentCulture = culture;
                break;
            default:
                Console.Error.WriteLine("unknown option " + args[i]);
                return 2;
            }
        }
        if (game != "repo" && game != "among-us")
        {
            Console.Error.WriteLine("--game must be repo or among-us");
            return 2;
        }
        Console.WriteLine("decimal point: " + CultureInfo.CurrentCulture.NumberFormat.NumberDecimalSeparator);

        // One instance id per lobby, made when the adapter finds itself in a new lobby and kept while it lives.
        var lobby = new PeltoLobby { Code = "QWERTY", Region = "Europe", InstanceId = Guid.NewGuid().ToString() };
        string[,] crew = { { "p-red", "Red" }, { "p-blue", "Blue" }, { "p-lime", "Lime" }, { "p-pink", "ピンク" } };
        int reports = 0, refusals = 0;
        var started = DateTime.UtcNow;
        bool lastAccepted;
        long replaced, accepted, sequence;
        int told;
        using (var adapter = new PeltoAdapter(game == "repo" ? "repo_pc_v1" : "among_us_pc_v1", port))
        {
            adapter.Refused += refusal =>
            {
                Console.Error.WriteLine("refused " + refusal);
                Thread.Sleep(refusalDelayMs);
                Interlocked.Increment(ref refusals);
            };
            // A reading the game has not filled in yet: refused at once, it never leaves the library.
            if (!adapter.UpdatePosition(double.NaN, 0))
            {
                Console.WriteLine("a position that is not finite is refused");
            }
            while (packets == 0 || reports < packets)
            {
                double t = (DateTime.UtcNow - started).TotalSeconds;
                if (t > seconds)
                {
                    break;
                }
                if (game == "repo")
                {
                    // R.E.P.O. is a Unity game: y is up, the ground is x and z. The player walks a circle on it and
                    // looks where it walks; the game's yaw (transform.eulerAngles.y) is in degrees, 0 towards +z
                    // and 90 towards +x.
                    double angle = 0.8 * t;
                    double yawDegrees = Math.Atan2(-Math.Sin(angle), Math.Cos(angle)) * 180 / Math.PI;
                    adapter.UpdatePosition(offset + 12.5 + 3.75 * Math.Cos(angle), 1.25, -4.25 + 3.75 * Math.Sin(angle),
                                           (90 - yawDegrees) * Math.PI / 180, LifeState.Alive);
                }
                else
                {
                    var players = new List<PeltoPlayer>();
                    for (int i = 0; i < crew.GetLength(0); i++)
                    {
                        players.Add(new PeltoPlayer
                        {
                            GamePlayerId = crew[i, 0],
                            DisplayName = crew[i, 1],
                            X = offset + 2.5 * Math.Cos(0.5 * t + i),
                            Y = -1.75 + 2.5 * Math.Sin(0.5 * t + i),
                            // Among Us is flat: its ground is x and y, and a facing is the angle of the way a
                            // player walks, from +x towards +y: Math.Atan2(vy, vx) of its velocity.
                            FacingRadians = Math.Atan2(Math.Cos(0.5 * t + i), -Math.Sin(0.5 * t + i)),
                            LifeState = i == 3 ? LifeState.Dead : LifeState.Alive,
                            IsLocalPlayer = i == 0,
                        });
                    }
                    adapter.UpdateRoom(players, lobby);
                }
                reports++;
                Thread.Sleep(intervalMs);
            }
            lastAccepted = adapter.Flush(TimeSpan.FromSeconds(3));
            // The last report's refusal, if any, has been told by now.
            told = Volatile.Read(ref refusals);
            replaced = adapter.ReplacedCount;
            accepted = adapter.AcceptedCount;
            sequence = adapter.LastAcceptedSequence;
        }
        Console.WriteLine("reports " + reports + ", replaced before sending " + replaced + ", accepted " + accepted +
                          ", refusals told " + told + ", last accepted sequence " +
                          sequence.ToString(CultureInfo.InvariantCulture));
        return accepted > 0 && lastAccepted ? 0 : 1;
    }
}
