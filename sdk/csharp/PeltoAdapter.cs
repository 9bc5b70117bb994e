// Client for the PELTO VARAREV adapter endpoint (http://127.0.0.1:38473), in one file.
//
// A game adapter reports what it reads from the game; a background thread finds the program's session,
// posts the newest report on one kept connection and keeps going across program restarts and new sessions.
//
// Written to C# 7.3 and the base class library only (Unity 2018.3 and later compile it; the kit's tests build it
// with Mono's mcs at language version 7.2): for .NET Framework 4.x and .NET Standard 2.0, a mod loader's plug-in
// or a console adapter. Numbers and times are written with the invariant culture, never the user's; the HTTP
// requests are written by hand on a socket (no proxy, no Expect: 100-continue).
//
//     using (var adapter = new Pelto.PeltoAdapter("repo_pc_v1"))
//     {
//         adapter.Refused += r => Log(r.ToString());          // on the sender thread
//         adapter.UpdatePosition(x, y, z, (90 - yawDegrees) * Math.PI / 180, Pelto.LifeState.Alive);
//     }

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Text;
using System.Threading;

namespace Pelto
{
    public enum LifeState
    {
        Unknown,
        Alive,
        Dead,
    }

    public enum LinkState
    {
        Connected,
        Disconnected,
    }

    /// <summary>One player of a room snapshot. GamePlayerId: the game's id of the player, the same for the whole
    /// life of the room (see the guide).</summary>
    public sealed class PeltoPlayer
    {
        public string GamePlayerId;
        public string DisplayName;
        public double X;
        public double Y;
        public double Z;
        public double? FacingRadians;
        public LifeState LifeState = LifeState.Unknown;
        public LinkState LinkState = LinkState.Connected;
        public bool IsLocalPlayer;
    }

    /// <summary>The lobby of a room snapshot: code of 4 or 6 capital letters, server region, and a UUID made once
    /// per lobby and kept while the lobby lives.</summary>
    public sealed class PeltoLobby
    {
        public string Code;
        public string Region;
        public string InstanceId;
    }

    /// <summary>
    /// Something the endpoint refused, or why nothing could be sent. Status: the HTTP status of the answer
    /// (400, 404, 409, 410, 500...), or 0 when there was no answer or the library held the report back.
    /// Error: the endpoint's error code ("invalid_packet", "sequence_not_newer", "session_expired"...) or one of
    /// the library's own ("unreachable", "adapter_mismatch", "unsupported_protocol", "room_snapshot_unsupported",
    /// "bad_answer", "invalid_argument" for a report not stored, "sent_as_read" for a value sent as the endpoint
    /// reads it). Message: the endpoint's message word for word when it gave one. KeyPath: where in the packet,
    /// when the library can tell ("players[5].game_player_id"), else "". Detail: what the library found there,
    /// else "". Repeated: how many refusals of this kind came since it was last told (they are told once in a
    /// few seconds).
    /// </summary>
    public sealed class PeltoRefusal
    {
        public readonly int Status;
        public readonly string Error;
        public readonly string Message;
        public readonly string KeyPath;
        public readonly string Detail;
        public readonly int Repeated;

        public PeltoRefusal(int status, string error, string message)
            : this(status, error, message, "", "", 0)
        {
        }

        public PeltoRefusal(int status, string error, string message, string keyPath, string detail, int repeated)
        {
            Status = status;
            Error = error;
            Message = message;
            KeyPath = keyPath ?? "";
            Detail = detail ?? "";
            Repeated = repeated;
        }

        public override string ToString()
        {
            string text = Status.ToString(CultureInfo.InvariantCulture) + " " + Error + ": " + Message;
            if (KeyPath.Length > 0 || Detail.Length > 0)
            {
                text += " (at " + (KeyPath.Length > 0 ? KeyPath : "the packet") + (Detail.Length > 0 ? ": " + Detail : "") + ")";
            }
            if (Repeated > 0)
            {
                text += " [" + Repeated.ToString(CultureInfo.InvariantCulture) + " more since last told]";
            }
            return text;
        }
    }

    /// <summary>The program's current session, as its status document tells it.</summary>
    public sealed class PeltoSession
    {
        public readonly string AdapterId;
        public readonly string GameSlug;
        public readonly string SessionExpiresAt;
        public readonly bool RoomSnapshotSupported;

        public PeltoSession(string adapterId, string gameSlug, string sessionExpiresAt, bool roomSnapshotSupported)
        {
            AdapterId = adapterId;
            GameSlug = gameSlug;
            SessionExpiresAt = sessionExpiresAt;
            RoomSnapshotSupported = roomSnapshotSupported;
        }
    }

    /// <summary>
    /// Posts the newest report of a game adapter to PELTO VARAREV from a background thread. The sender
    /// starts in the constructor; Dispose stops it and waits for it. Update methods may be called from any
    /// thread and never wait for the network.
    /// </summary>
    public sealed class PeltoAdapter : IDisposable
    {
        public const int DefaultPort = 38473;
        public const int ProtocolVersion = 1;

        const int RequestTimeoutMs = 2000;
        const int BackoffFirstMs = 500;
        const int BackoffLastMs = 5000;
        // The endpoint refuses a capture more than 20 s old; a report that waited this long is not sent.
        const long ReportMaxAgeMs = 15000;
        const int RefusalQueueLength = 64;
        // A refusal of one kind is told at most once in this time: two adapters on one session meet 409 many
        // times a second, and the author needs to hear it once.
        const long RetellAfterMs = 5000;
        const long UnixEpochTicks = 621355968000000000L;

        readonly string _adapterId;
        readonly int _port;
        readonly int _minIntervalMs;
        readonly object _lock = new object();
        readonly Thread _thread;
        readonly Stopwatch _clock = Stopwatch.StartNew();
        readonly Queue<PeltoRefusal> _refusals = new Queue<PeltoRefusal>();
        readonly List<PeltoRefusal> _untold = new List<PeltoRefusal>();
        readonly Link _link;

        volatile bool _closing;
        Report _pending;
        long _reportedGeneration;
        long _takenGeneration;
        long _handledGeneration;
        long _acceptedGeneration;
        PeltoSession _session;
        long _acceptedCount;
        long _replacedCount;
        long _lastAcceptedSequence = -1;
        // Sender thread only.
        long _lastSequence;
        long _lastPostMs = -100000;
        readonly Dictionary<string, long[]> _told = new Dictionary<string, long[]>();
        string _lastOutcome;

        /// <summary>Raised on the sender thread for a refusal (one kind again only after something else happened
        /// and a few seconds passed); keep handlers short. What they throw is ignored.</summary>
        public event Action<PeltoRefusal> Refused;

        /// <param name="adapterId">The adapter this program is ("repo_pc_v1", "among_us_pc_v1"); reports are
        /// sent only while the program's session is for it.</param>
        /// <param name="port">The endpoint's port on 127.0.0.1 (tests use others).</param>
        /// <param name="minIntervalMs">Least time between two posts: 50 sends at most 20 packets a second, the
        /// newest report each time.</param>
        public PeltoAdapter(string adapterId, int port = DefaultPort, int minIntervalMs = 50)
        {
            if (adapterId == null || adapterId.Trim().Length == 0)
            {
                throw new ArgumentException("adapterId is required", "adapterId");
            }
            if (port <= 0 || port > 65535)
            {
                throw new ArgumentOutOfRangeException("port");
            }
            _adapterId = adapterId.Trim();
            _port = port;
            _minIntervalMs = Math.Max(0, minIntervalMs);
            // Rising over both routes: from the current time in milliseconds, one more per packet.
            _lastSequence = UnixMillisecondsNow() - 1;
            _link = new Link(port, _clock, this);
            _thread = new Thread(Run);
            _thread.IsBackground = true;
            _thread.Name = "pelto-adapter-sender";
            _thread.Start();
        }

        /// <summary>The session reports are being sent to, or null while none is known.</summary>
        public PeltoSession Session
        {
            get { lock (_lock) return _session; }
        }

        /// <summary>Packets the endpoint accepted (202).</summary>
        public long AcceptedCount
        {
            get { lock (_lock) return _acceptedCount; }
        }

        /// <summary>Reports dropped unsent because a newer one came before the sender took them.</summary>
        public long ReplacedCount
        {
            get { lock (_lock) return _replacedCount; }
        }

        /// <summary>The sequence number of the last accepted packet, or -1.</summary>
        public long LastAcceptedSequence
        {
            get { lock (_lock) return _lastAcceptedSequence; }
        }

        /// <summary>Connections opened to the endpoint so far: one for many packets while it keeps them.</summary>
        public int ConnectionsOpened
        {
            get { return Volatile.Read(ref _link.Connections); }
        }

        /// <summary>Takes the oldest refusal not taken yet (the newest 64 are kept), for callers that must
        /// handle them on their own thread (Unity's main thread).</summary>
        public bool TryTakeRefusal(out PeltoRefusal refusal)
        {
            lock (_lock)
            {
                if (_refusals.Count == 0)
                {
                    refusal = null;
                    return false;
                }
                refusal = _refusals.Dequeue();
                return true;
            }
        }

        /// <summary>Stores the newest position and returns at once: the packet is written on the sender thread.
        /// False, with nothing stored and a refusal told ("invalid_argument", with the key path), for a number
        /// that is not finite. A LifeState or LinkState outside the enumeration is sent as the endpoint reads it
        /// ("unknown", "connected") and told ("sent_as_read": at once, then at most once in a few seconds while
        /// it goes on). capturedAt: when it was measured; now when null.</summary>
        public bool UpdatePosition(double x, double y, double z = 0.0, double? facingRadians = null,
                                   LifeState lifeState = LifeState.Unknown, LinkState linkState = LinkState.Connected,
                                   DateTimeOffset? capturedAt = null)
        {
            string keyPath, detail;
            Report report = PositionReport(x, y, z, facingRadians, lifeState, linkState, capturedAt, out keyPath, out detail);
            return report != null ? Store(report) : RefuseLater(keyPath, detail);
        }

        /// <summary>Stores the newest room snapshot (games whose session supports it: Among Us) and returns at
        /// once. False, with nothing stored and a refusal told, for no players, a null player, id, name or lobby
        /// field, or a number that is not finite. Identity rules (id characters, name length, lobby code) are
        /// the endpoint's to judge: its refusal arrives with the key path.</summary>
        public bool UpdateRoom(IList<PeltoPlayer> players, PeltoLobby lobby = null, DateTimeOffset? capturedAt = null)
        {
            string keyPath, detail;
            Report report = RoomReport(players, lobby, capturedAt, out keyPath, out detail);
            return report != null ? Store(report) : RefuseLater(keyPath, detail);
        }

        // The report of a position, or null with the key path and detail of what cannot be sent. Caller's thread.
        static Report PositionReport(double x, double y, double z, double? facingRadians, LifeState lifeState, LinkState linkState,
                                     DateTimeOffset? capturedAt, out string keyPath, out string detail)
        {
            var pose = new Pose { X = x, Y = y, Z = z, Facing = facingRadians, Life = lifeState, Link = linkState };
            keyPath = pose.Problem("");
            detail = pose.ProblemDetail;
            return keyPath != null ? null : new Report { Route = PositionRoute, CapturedTicks = CaptureTicks(capturedAt), Position = pose };
        }

        // The report of a room, or null with the key path and detail of what cannot be sent. Caller's thread.
        static Report RoomReport(IList<PeltoPlayer> players, PeltoLobby lobby, DateTimeOffset? capturedAt, out string keyPath, out string detail)
        {
            keyPath = null;
            detail = null;
            if (players == null || players.Count == 0)
            {
                keyPath = "players";
                detail = players == null ? "null" : "no players: the endpoint takes 1 to 20";
                return null;
            }
            var copies = new PlayerCopy[players.Count];
            for (int i = 0; i < copies.Length; i++)
            {
                PeltoPlayer p = players[i];
                if (p == null || p.GamePlayerId == null || p.DisplayName == null)
                {
                    keyPath = "players[" + i.ToString(CultureInfo.InvariantCulture) + "]" +
                              (p == null ? "" : p.GamePlayerId == null ? ".game_player_id" : ".display_name");
                    detail = p == null ? "null, not a player" : "null";
                    return null;
                }
                var pose = new Pose { X = p.X, Y = p.Y, Z = p.Z, Facing = p.FacingRadians, Life = p.LifeState, Link = p.LinkState };
                keyPath = pose.Problem("");
                if (keyPath != null)
                {
                    keyPath = "players[" + i.ToString(CultureInfo.InvariantCulture) + "]." + keyPath;
                    detail = pose.ProblemDetail;
                    return null;
                }
                copies[i] = new PlayerCopy { Id = p.GamePlayerId, Name = p.DisplayName, Local = p.IsLocalPlayer, Pose = pose };
            }
            PeltoLobby lobbyCopy = null;
            if (lobby != null)
            {
                string missing = lobby.Code == null ? "code" : lobby.Region == null ? "region" : lobby.InstanceId == null ? "instance_id" : null;
                if (missing != null)
                {
                    keyPath = "lobby." + missing;
                    detail = "null";
                    return null;
                }
                lobbyCopy = new PeltoLobby { Code = lobby.Code, Region = lobby.Region, InstanceId = lobby.InstanceId };
            }
            return new Report { Route = RoomRoute, CapturedTicks = CaptureTicks(capturedAt), Players = copies, Lobby = lobbyCopy };
        }

        /// <summary>Waits until the newest report so far has been answered or dropped, at most timeout.
        /// True when the endpoint accepted it; a refusal of it has been told (queued for TryTakeRefusal,
        /// Refused handlers returned) before this returns, unless the same kind (status, error, message and
        /// key path) was told in the five seconds before: then it is counted in the Repeated of that kind's
        /// next telling. For the end of a run; never needed while the game runs.</summary>
        public bool Flush(TimeSpan timeout)
        {
            long deadline = _clock.ElapsedMilliseconds + (long)timeout.TotalMilliseconds;
            lock (_lock)
            {
                long target = _reportedGeneration;
                while (_handledGeneration < target && !_closing)
                {
                    long left = deadline - _clock.ElapsedMilliseconds;
                    if (left <= 0)
                    {
                        return false;
                    }
                    Monitor.Wait(_lock, (int)Math.Min(left, int.MaxValue));
                }
                return target > 0 && _acceptedGeneration >= target;
            }
        }

        /// <summary>Stops the sender and waits for it: within a fraction of a second whatever the program does,
        /// as every wait on the network is short. A request in progress is left unanswered, and not told as a
        /// refusal: the close cut it, not the program. Reports refused before the close are told before it
        /// returns.</summary>
        public void Dispose()
        {
            lock (_lock)
            {
                _closing = true;
                Monitor.PulseAll(_lock);
            }
            if (Thread.CurrentThread != _thread)
            {
                _thread.Join();
            }
        }

        // ---- what the caller's thread stores ----

        const string PositionRoute = "/v1/position";
        const string RoomRoute = "/v1/room-snapshot";

        struct Pose
        {
            public double X, Y, Z;
            public double? Facing;
            public LifeState Life;
            public LinkState Link;
            public string ProblemDetail;

            // The key path of the first value that cannot be sent (JSON has no NaN or infinity), or null.
            public string Problem(string prefix)
            {
                string key = !IsFinite(X) ? "position.x" : !IsFinite(Y) ? "position.y" : !IsFinite(Z) ? "position.z"
                           : Facing.HasValue && !IsFinite(Facing.Value) ? "facing_radians" : null;
                if (key == null)
                {
                    return null;
                }
                double value = key == "position.x" ? X : key == "position.y" ? Y : key == "position.z" ? Z : Facing.Value;
                ProblemDetail = FormatSpecial(value) + " is not a finite number";
                return prefix + key;
            }
        }

        struct PlayerCopy
        {
            public string Id, Name;
            public bool Local;
            public Pose Pose;
        }

        sealed class Report
        {
            public string Route;
            public long CapturedTicks; // UTC
            public Pose Position;
            public PlayerCopy[] Players;
            public PeltoLobby Lobby;
            public long ReportedMs;
            public long Generation;
        }

        static bool IsFinite(double value)
        {
            return !double.IsNaN(value) && !double.IsInfinity(value);
        }

        static string FormatSpecial(double value)
        {
            return double.IsNaN(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
        }

        static long UnixMillisecondsNow()
        {
            return (DateTime.UtcNow.Ticks - UnixEpochTicks) / TimeSpan.TicksPerMillisecond;
        }

        static long CaptureTicks(DateTimeOffset? capturedAt)
        {
            return capturedAt.HasValue ? capturedAt.Value.UtcTicks : DateTime.UtcNow.Ticks;
        }

        bool Store(Report report)
        {
            lock (_lock)
            {
                if (_closing)
                {
                    return false;
                }
                if (_pending != null && _pending.Generation > _takenGeneration)
                {
                    _replacedCount++;
                }
                report.ReportedMs = _clock.ElapsedMilliseconds;
                report.Generation = ++_reportedGeneration;
                _pending = report;
                Monitor.PulseAll(_lock);
                return true;
            }
        }

        // A report not stored is told on the sender thread, as every refusal is; returns false.
        bool RefuseLater(string keyPath, string detail)
        {
            lock (_lock)
            {
                if (_untold.Count < 16)
                {
                    _untold.Add(new PeltoRefusal(0, "invalid_argument", "The report was not stored.", keyPath, detail, 0));
                }
                Monitor.PulseAll(_lock);
            }
            return false;
        }

        // ---- writing the packet (sender thread) ----

        // YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, from digits: no culture's calendar or separators play a part.
        static string CaptureText(long utcTicks)
        {
            var utc = new DateTime(utcTicks, DateTimeKind.Utc);
            var text = new StringBuilder(24);
            AppendDigits(text, utc.Year, 4).Append('-');
            AppendDigits(text, utc.Month, 2).Append('-');
            AppendDigits(text, utc.Day, 2).Append('T');
            AppendDigits(text, utc.Hour, 2).Append(':');
            AppendDigits(text, utc.Minute, 2).Append(':');
            AppendDigits(text, utc.Second, 2).Append('.');
            AppendDigits(text, utc.Millisecond, 3).Append('Z');
            return text.ToString();
        }

        static StringBuilder AppendDigits(StringBuilder text, int value, int width)
        {
            string digits = value.ToString(CultureInfo.InvariantCulture);
            for (int i = digits.Length; i < width; i++)
            {
                text.Append('0');
            }
            return text.Append(digits);
        }

        // The shortest text that reads back as the same double, in the invariant culture (never a comma).
        internal static string FormatNumber(double value)
        {
            string text = value.ToString("R", CultureInfo.InvariantCulture);
            if (double.Parse(text, NumberStyles.Float, CultureInfo.InvariantCulture) != value)
            {
                text = value.ToString("G17", CultureInfo.InvariantCulture);
            }
            return text;
        }

        // A state as the endpoint reads it: a value outside the enumeration is "unknown" or "connected" there, so
        // it is sent so, and told (at once, then at most once in a few seconds while it goes on).
        static string LifeText(LifeState life, string keyPath, List<PeltoRefusal> notices)
        {
            if (life == LifeState.Alive)
            {
                return "alive";
            }
            if (life == LifeState.Dead)
            {
                return "dead";
            }
            if (life != LifeState.Unknown)
            {
                notices.Add(SentAsRead(keyPath, ((int)life).ToString(CultureInfo.InvariantCulture), "unknown"));
            }
            return "unknown";
        }

        static string LinkText(LinkState link, string keyPath, List<PeltoRefusal> notices)
        {
            if (link == LinkState.Disconnected)
            {
                return "disconnected";
            }
            if (link != LinkState.Connected)
            {
                notices.Add(SentAsRead(keyPath, ((int)link).ToString(CultureInfo.InvariantCulture), "connected"));
            }
            return "connected";
        }

        static PeltoRefusal SentAsRead(string keyPath, string value, string readAs)
        {
            return new PeltoRefusal(0, "sent_as_read", keyPath + " " + value + " is no value of its enumeration: sent as \"" + readAs +
                                    "\", as the endpoint reads it.", keyPath, value + " sent as \"" + readAs + "\"", 0);
        }

        static void AppendPose(StringBuilder json, Pose pose, string prefix, List<PeltoRefusal> notices)
        {
            json.Append(",\"position\":{\"x\":").Append(FormatNumber(pose.X));
            json.Append(",\"y\":").Append(FormatNumber(pose.Y));
            json.Append(",\"z\":").Append(FormatNumber(pose.Z)).Append('}');
            if (pose.Facing.HasValue)
            {
                json.Append(",\"facing_radians\":").Append(FormatNumber(pose.Facing.Value));
            }
            json.Append(",\"life_state\":\"").Append(LifeText(pose.Life, prefix + "life_state", notices)).Append('"');
            json.Append(",\"link_state\":\"").Append(LinkText(pose.Link, prefix + "link_state", notices)).Append('"');
        }

        static void AppendString(StringBuilder json, string value)
        {
            json.Append('"');
            foreach (char c in value)
            {
                switch (c)
                {
                case '"': json.Append("\\\""); break;
                case '\\': json.Append("\\\\"); break;
                case '\n': json.Append("\\n"); break;
                case '\r': json.Append("\\r"); break;
                case '\t': json.Append("\\t"); break;
                default:
                    if (c < 0x20 || c == 0x7F)
                    {
                        json.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                    }
                    else
                    {
                        json.Append(c);
                    }
                    break;
                }
            }
            json.Append('"');
        }

        // The keys of a report after "sequence", each with a leading comma.
        static string ReportFields(Report report, List<PeltoRefusal> notices)
        {
            var json = new StringBuilder(report.Players == null ? 256 : 256 * report.Players.Length);
            json.Append(",\"captured_at\":");
            AppendString(json, CaptureText(report.CapturedTicks));
            if (report.Players == null)
            {
                AppendPose(json, report.Position, "", notices);
                return json.ToString();
            }
            json.Append(",\"players\":[");
            for (int i = 0; i < report.Players.Length; i++)
            {
                PlayerCopy p = report.Players[i];
                json.Append(i == 0 ? "{" : ",{");
                json.Append("\"game_player_id\":");
                AppendString(json, p.Id);
                json.Append(",\"display_name\":");
                AppendString(json, p.Name);
                json.Append(",\"is_local_player\":").Append(p.Local ? "true" : "false");
                AppendPose(json, p.Pose, "players[" + i.ToString(CultureInfo.InvariantCulture) + "].", notices);
                json.Append('}');
            }
            json.Append(']');
            if (report.Lobby != null)
            {
                json.Append(",\"lobby\":{\"code\":");
                AppendString(json, report.Lobby.Code);
                json.Append(",\"region\":");
                AppendString(json, report.Lobby.Region);
                json.Append(",\"instance_id\":");
                AppendString(json, report.Lobby.InstanceId);
                json.Append('}');
            }
            return json.ToString();
        }

        // ---- where a refused packet breaks the endpoint's rule ----

        const double MaxCoordinate = 1000000.0;
        const double MaxFacing = 3141.592653589793;

        static bool IsBlank(string text)
        {
            foreach (char c in text)
            {
                if (!char.IsWhiteSpace(c) && c != '\uFEFF')
                {
                    return false;
                }
            }
            return true;
        }

        static bool HasControl(string text)
        {
            foreach (char c in text)
            {
                if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
                {
                    return true;
                }
            }
            return false;
        }

        static int CodePoints(string text)
        {
            int count = 0;
            for (int i = 0; i < text.Length; i++)
            {
                if (!char.IsLowSurrogate(text[i]))
                {
                    count++;
                }
            }
            return count;
        }

        static bool IsPlayerId(string id)
        {
            if (id.Length < 1 || id.Length > 40)
            {
                return false;
            }
            foreach (char c in id)
            {
                if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
                {
                    return false;
                }
            }
            return true;
        }

        static bool IsRoomCode(string code)
        {
            if (code.Length != 4 && code.Length != 6)
            {
                return false;
            }
            foreach (char c in code)
            {
                if (c < 'A' || c > 'Z')
                {
                    return false;
                }
            }
            return true;
        }

        static bool IsUuid(string text)
        {
            if (text.Length != 36 || text == "00000000-0000-0000-0000-000000000000")
            {
                return false;
            }
            for (int i = 0; i < text.Length; i++)
            {
                char c = text[i];
                bool dash = i == 8 || i == 13 || i == 18 || i == 23;
                bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                if (dash ? c != '-' : !hex)
                {
                    return false;
                }
            }
            return true;
        }

        static string Quoted(string text)
        {
            var json = new StringBuilder(text.Length + 2);
            AppendString(json, text);
            return json.ToString();
        }

        // The key path of the first value of the report that breaks the rule the endpoint's message names, and
        // what is there; false when the library cannot tell.
        static bool Locate(Report report, string message, long sentTicks, out string keyPath, out string detail)
        {
            keyPath = "";
            detail = "";
            int count = report.Players == null ? 1 : report.Players.Length;
            if (message == "Position is out of range." || message == "Facing is out of range.")
            {
                for (int i = 0; i < count; i++)
                {
                    Pose pose = report.Players == null ? report.Position : report.Players[i].Pose;
                    string prefix = report.Players == null ? "" : "players[" + i.ToString(CultureInfo.InvariantCulture) + "].";
                    double[] values = { pose.X, pose.Y, pose.Z };
                    string[] axes = { "x", "y", "z" };
                    for (int a = 0; a < 3 && message == "Position is out of range."; a++)
                    {
                        if (Math.Abs(values[a]) > MaxCoordinate)
                        {
                            keyPath = prefix + "position." + axes[a];
                            detail = FormatNumber(values[a]) + " is beyond -1000000 to 1000000";
                            return true;
                        }
                    }
                    if (message == "Facing is out of range." && pose.Facing.HasValue && Math.Abs(pose.Facing.Value) > MaxFacing)
                    {
                        keyPath = prefix + "facing_radians";
                        detail = FormatNumber(pose.Facing.Value) + " is beyond 1000 pi (3141.59) either way";
                        return true;
                    }
                }
                return false;
            }
            if (message == "Position packet is stale.")
            {
                keyPath = "captured_at";
                detail = CaptureText(report.CapturedTicks) + ", sent " +
                         ((sentTicks - report.CapturedTicks) / (double)TimeSpan.TicksPerSecond).ToString("0.0", CultureInfo.InvariantCulture) + " s later";
                return true;
            }
            if (report.Players == null)
            {
                return false;
            }
            if (message == "A room must contain 1 to 20 players.")
            {
                keyPath = "players";
                detail = count.ToString(CultureInfo.InvariantCulture) + " players";
                return true;
            }
            var seen = new Dictionary<string, int>(StringComparer.Ordinal);
            int firstLocal = -1;
            for (int i = 0; i < count; i++)
            {
                PlayerCopy p = report.Players[i];
                string prefix = "players[" + i.ToString(CultureInfo.InvariantCulture) + "].";
                string id = p.Id.Trim(), name = p.Name.Trim();
                if ((message == "game_player_id is invalid." && (IsBlank(p.Id) || p.Id.Length > 200)) ||
                    (message == "display_name is invalid." && (IsBlank(p.Name) || p.Name.Length > 200)))
                {
                    keyPath = prefix + (message[0] == 'g' ? "game_player_id" : "display_name");
                    detail = Quoted(message[0] == 'g' ? p.Id : p.Name) + " is blank or longer than 200";
                    return true;
                }
                if (message == "Invalid or duplicate player identity.")
                {
                    int other;
                    if (!IsPlayerId(id))
                    {
                        keyPath = prefix + "game_player_id";
                        detail = Quoted(id) + " is not 1 to 40 of A-Z a-z 0-9 _ -";
                        return true;
                    }
                    if (seen.TryGetValue(id, out other))
                    {
                        keyPath = prefix + "game_player_id";
                        detail = Quoted(id) + " is also the id of players[" + other.ToString(CultureInfo.InvariantCulture) + "]";
                        return true;
                    }
                    if (CodePoints(name) > 40 || HasControl(name))
                    {
                        keyPath = prefix + "display_name";
                        detail = Quoted(name) + " has more than 40 characters or a control character";
                        return true;
                    }
                    seen[id] = i;
                }
                if (message == "Multiple local players." && p.Local)
                {
                    if (firstLocal >= 0)
                    {
                        keyPath = prefix + "is_local_player";
                        detail = "players[" + firstLocal.ToString(CultureInfo.InvariantCulture) + "] is marked local too";
                        return true;
                    }
                    firstLocal = i;
                }
            }
            PeltoLobby lobby = report.Lobby;
            if (lobby == null)
            {
                return false;
            }
            string[] keys = { "code", "region", "instance_id" };
            string[] texts = { lobby.Code, lobby.Region, lobby.InstanceId };
            for (int k = 0; k < 3; k++)
            {
                if (message == keys[k] + " is invalid." && IsBlank(texts[k]))
                {
                    keyPath = "lobby." + keys[k];
                    detail = Quoted(texts[k]) + " is blank";
                    return true;
                }
            }
            if (message == "Invalid room code, region or instance.")
            {
                string code = lobby.Code.Trim(), region = lobby.Region.Trim(), instance = lobby.InstanceId.Trim();
                if (!IsRoomCode(code))
                {
                    keyPath = "lobby.code";
                    detail = Quoted(code) + " is not 4 or 6 capital letters A-Z";
                }
                else if (CodePoints(region) > 80 || HasControl(region))
                {
                    keyPath = "lobby.region";
                    detail = Quoted(region) + " has more than 80 characters or a control character";
                }
                else if (!IsUuid(instance))
                {
                    keyPath = "lobby.instance_id";
                    detail = Quoted(instance) + " is not a UUID, or is the nil UUID";
                }
                return keyPath.Length > 0;
            }
            return false;
        }

        // ---- the sender thread ----

        // Tells the caller, once: a refusal of one kind (status, error, message and key path) again is told only
        // after something else happened (a packet accepted, a session found, another refusal) and RetellAfterMs
        // passed, so that a wrong field, a closed program or two adapters taking turns do not flood the game's
        // log.
        void Refuse(PeltoRefusal refusal, Report located = null, long sentTicks = 0)
        {
            string keyPath = refusal.KeyPath, detail = refusal.Detail;
            if (located != null)
            {
                Locate(located, refusal.Message, sentTicks, out keyPath, out detail);
            }
            // The place is part of the kind: the same message about another key is another defect, told at once.
            string kind = refusal.Status.ToString(CultureInfo.InvariantCulture) + " " + refusal.Error + " " + refusal.Message + " " + keyPath;
            long now = _clock.ElapsedMilliseconds;
            long[] entry;
            bool known = _told.TryGetValue(kind, out entry);
            if (kind == _lastOutcome || (known && now - entry[0] < RetellAfterMs))
            {
                if (known)
                {
                    entry[1]++;
                }
                _lastOutcome = kind;
                return;
            }
            _lastOutcome = kind;
            int repeated = known ? (int)Math.Min(entry[1], int.MaxValue) : 0;
            _told[kind] = new long[] { now, 0 };
            if (_told.Count > 32)
            {
                string oldest = null;
                foreach (KeyValuePair<string, long[]> told in _told)
                {
                    if (oldest == null || told.Value[0] < _told[oldest][0])
                    {
                        oldest = told.Key;
                    }
                }
                _told.Remove(oldest);
            }
            refusal = new PeltoRefusal(refusal.Status, refusal.Error, refusal.Message, keyPath, detail, repeated);
            lock (_lock)
            {
                if (_refusals.Count == RefusalQueueLength)
                {
                    _refusals.Dequeue();
                }
                _refusals.Enqueue(refusal);
            }
            Action<PeltoRefusal> handlers = Refused;
            if (handlers != null)
            {
                try
                {
                    handlers(refusal);
                }
                catch (Exception)
                {
                    // The caller's handler must not end the sender.
                }
            }
        }

        PeltoRefusal Unreachable()
        {
            return new PeltoRefusal(0, "unreachable", "PELTO VARAREV is not running or not reachable on 127.0.0.1:" +
                                                          _port.ToString(CultureInfo.InvariantCulture) + ".");
        }

        static readonly PeltoRefusal NotNewer =
            new PeltoRefusal(409, "sequence_not_newer", "The sequence number was not newer than the last one the program accepted.");

        static readonly PeltoRefusal Expired =
            new PeltoRefusal(410, "session_expired", "The program's session has expired; waiting for a new one.");

        // Sleeps unless closed meanwhile; true when closing.
        bool Pause(long milliseconds)
        {
            long deadline = _clock.ElapsedMilliseconds + milliseconds;
            lock (_lock)
            {
                while (!_closing)
                {
                    long left = deadline - _clock.ElapsedMilliseconds;
                    if (left <= 0)
                    {
                        break;
                    }
                    Monitor.Wait(_lock, (int)left);
                }
                return _closing;
            }
        }

        static string StringField(Dictionary<string, object> document, string key)
        {
            object value;
            return document != null && document.TryGetValue(key, out value) ? value as string : null;
        }

        static bool IsExpired(string expiresAt)
        {
            // 2026-01-02T03:04:05.678Z, with 3 or 6 fraction digits.
            DateTime moment;
            string[] formats = { "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'", "yyyy'-'MM'-'dd'T'HH':'mm':'ss'.'FFFFFFF'Z'" };
            if (expiresAt == null || !DateTime.TryParseExact(expiresAt, formats, CultureInfo.InvariantCulture,
                                                              DateTimeStyles.AdjustToUniversal | DateTimeStyles.AssumeUniversal,
                                                              out moment))
            {
                return false; // unreadable: let the endpoint say so
            }
            return moment <= DateTime.UtcNow;
        }

        PeltoSession ReadStatus(out PeltoRefusal problem)
        {
            bool wrote;
            Answer answer = _link.Request("GET", "/v1/status", null, out wrote);
            problem = null;
            if (answer == null)
            {
                // Cut by Dispose: nothing to tell, the sender is ending.
                problem = _link.CutByClose ? null : Unreachable();
                return null;
            }
            Dictionary<string, object> document = answer.Document;
            string adapterId = StringField(document, "adapter_id");
            if (answer.Status != 200 || adapterId == null)
            {
                problem = new PeltoRefusal(answer.Status, "bad_answer", "The status document could not be read.");
                return null;
            }
            object version;
            document.TryGetValue("protocol_version", out version);
            if (!(version is long) || (long)version != ProtocolVersion)
            {
                problem = new PeltoRefusal(answer.Status, "unsupported_protocol", "The program speaks another protocol version than 1.");
                return null;
            }
            object snapshots;
            document.TryGetValue("room_snapshot_supported", out snapshots);
            var session = new PeltoSession(adapterId, StringField(document, "game_slug") ?? "",
                                           StringField(document, "session_expires_at") ?? "", snapshots is bool && (bool)snapshots);
            if (session.AdapterId != _adapterId)
            {
                problem = new PeltoRefusal(0, "adapter_mismatch", "The program's session is for " + session.AdapterId + ", not " + _adapterId + ".");
                return null;
            }
            if (IsExpired(session.SessionExpiresAt))
            {
                problem = Expired;
                return null;
            }
            return session;
        }

        // Refusals of reports not stored, told also while no session is found.
        void TellUntold()
        {
            PeltoRefusal[] untold;
            lock (_lock)
            {
                if (_untold.Count == 0)
                {
                    return;
                }
                untold = _untold.ToArray();
                _untold.Clear();
            }
            foreach (PeltoRefusal refusal in untold)
            {
                Refuse(refusal);
            }
        }

        // Waits for a report newer than the last one handled, or a refusal to tell; null when there is none
        // (closing, or only refusals).
        Report Take()
        {
            lock (_lock)
            {
                while (!_closing && _untold.Count == 0 && (_pending == null || _pending.Generation <= _handledGeneration))
                {
                    Monitor.Wait(_lock);
                }
                if (_closing || _pending == null || _pending.Generation <= _handledGeneration)
                {
                    return null;
                }
                _takenGeneration = _pending.Generation;
                return _pending;
            }
        }

        void Handled(Report report, bool accepted, long sequence)
        {
            lock (_lock)
            {
                _handledGeneration = Math.Max(_handledGeneration, report.Generation);
                if (accepted)
                {
                    _acceptedGeneration = Math.Max(_acceptedGeneration, report.Generation);
                    _acceptedCount++;
                    _lastAcceptedSequence = sequence;
                }
                Monitor.PulseAll(_lock);
            }
        }

        // Posts a report under the next sequence number; on 409 moves the sequence past the other sender's
        // (to the current time in milliseconds at least) and tries once more, unless a newer report waits.
        Answer Post(PeltoSession session, Report report, string fields, out long sequence, out long sentTicks)
        {
            Answer answer = null;
            sequence = 0;
            sentTicks = 0;
            for (int attempt = 0; attempt < 2; attempt++)
            {
                sequence = ++_lastSequence;
                var body = new StringBuilder(fields.Length + 128);
                body.Append("{\"protocol_version\":1,\"adapter_id\":");
                AppendString(body, _adapterId);
                body.Append(",\"game_slug\":");
                AppendString(body, session.GameSlug);
                body.Append(",\"sequence\":").Append(sequence.ToString(CultureInfo.InvariantCulture));
                body.Append(fields).Append('}');
                _lastPostMs = _clock.ElapsedMilliseconds;
                sentTicks = DateTime.UtcNow.Ticks;
                bool wrote;
                answer = _link.Request("POST", report.Route, Encoding.UTF8.GetBytes(body.ToString()), out wrote);
                if (answer == null || answer.Status != 409)
                {
                    break;
                }
                Refuse(NotNewer);
                _lastSequence = Math.Max(_lastSequence, UnixMillisecondsNow() - 1);
                lock (_lock)
                {
                    if (_pending != report)
                    {
                        break;
                    }
                }
            }
            return answer;
        }

        // The first call of a method costs its compilation (milliseconds on Mono, for a method and all it calls):
        // done here, on the sender, for what the caller's thread runs, so that the game's first frame with a report
        // does not pay for it. The caller's paths run once on reports nobody sees; the public methods around them
        // are compiled without running.
        void WarmUp()
        {
            try
            {
                string keyPath, detail;
                PositionReport(1, 2, 3, 0.5, LifeState.Alive, LinkState.Connected, null, out keyPath, out detail);
                PositionReport(double.NaN, 2, 3, null, LifeState.Dead, LinkState.Disconnected, DateTimeOffset.UtcNow, out keyPath, out detail);
                var players = new List<PeltoPlayer> { new PeltoPlayer { GamePlayerId = "a", DisplayName = "b", FacingRadians = 1 } };
                RoomReport(players, new PeltoLobby { Code = "", Region = "", InstanceId = "" }, null, out keyPath, out detail);
                RoomReport(new PeltoPlayer[] { null }, null, null, out keyPath, out detail);
                foreach (string name in new[] { "UpdatePosition", "UpdateRoom", "Store", "RefuseLater", "TryTakeRefusal" })
                {
                    MethodInfo method = typeof(PeltoAdapter).GetMethod(name, BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic);
                    RuntimeHelpers.PrepareMethod(method.MethodHandle);
                }
                lock (_lock)
                {
                    Monitor.PulseAll(_lock);
                }
                // And the sender's own first packet: its formatting paths once, on a report nobody sees.
                ReportFields(RoomReport(players, null, null, out keyPath, out detail), new List<PeltoRefusal>());
            }
            catch (Exception)
            {
                // A runtime without a compiler to warm (ahead-of-time builds) has nothing to gain here.
            }
        }

        void Run()
        {
            try
            {
                WarmUp();
                SendUntilClosed();
            }
            finally
            {
                _link.Close();
                // Reports refused before Dispose are told before it returns, wherever Dispose found the sender
                // (reading the status, pausing): a refusal is never dropped in silence. Telling queues it and
                // calls the handlers, nothing on the network, so Dispose stays quick.
                TellUntold();
            }
        }

        void SendUntilClosed()
        {
            long backoff = BackoffFirstMs;
            for (;;)
            {
                TellUntold();
                PeltoSession session = Session;
                if (session == null)
                {
                    PeltoRefusal problem;
                    session = ReadStatus(out problem);
                    if (session == null)
                    {
                        if (problem != null)
                        {
                            Refuse(problem);
                        }
                        if (Pause(backoff))
                        {
                            return;
                        }
                        backoff = Math.Min(backoff * 2, BackoffLastMs);
                        continue;
                    }
                    lock (_lock) _session = session;
                    _lastOutcome = null;
                }
                long pace = _lastPostMs + _minIntervalMs - _clock.ElapsedMilliseconds;
                if (pace > 0 && Pause(pace))
                {
                    return;
                }
                Report report = Take();
                if (_closing)
                {
                    return;
                }
                // What was refused before this report was made is told before its own outcome.
                TellUntold();
                if (report == null)
                {
                    continue;
                }
                if (_clock.ElapsedMilliseconds - report.ReportedMs > ReportMaxAgeMs)
                {
                    Handled(report, false, 0);
                    continue;
                }
                var notices = new List<PeltoRefusal>();
                string fields = ReportFields(report, notices);
                foreach (PeltoRefusal notice in notices)
                {
                    Refuse(notice);
                }
                // A report counts as handled (what Flush waits for) only after its refusal has been told.
                if (report.Route == RoomRoute && !session.RoomSnapshotSupported)
                {
                    Refuse(new PeltoRefusal(0, "room_snapshot_unsupported", "The session's game (" + session.GameSlug + ") takes no room snapshots."));
                    Handled(report, false, 0);
                    continue;
                }
                long sequence, sentTicks;
                Answer answer = Post(session, report, fields, out sequence, out sentTicks);
                int status = answer == null ? 0 : answer.Status;
                if (status == 202)
                {
                    Handled(report, true, sequence);
                    backoff = BackoffFirstMs;
                    _lastOutcome = null;
                    continue;
                }
                if (status == 409)
                {
                    Handled(report, false, 0); // told by Post
                    continue;
                }
                string error = answer == null ? null : StringField(answer.Document, "error");
                string message = answer == null ? null : StringField(answer.Document, "message");
                if (status == 400 || status == 500)
                {
                    // The packet broke a rule, or its body did not arrive whole: the next one may pass.
                    Refuse(new PeltoRefusal(status, error ?? "invalid_packet", message ?? error ?? "HTTP " + status.ToString(CultureInfo.InvariantCulture)),
                           status == 400 ? report : null, sentTicks);
                    Handled(report, false, 0);
                    continue;
                }
                if (status == 0 && _link.CutByClose)
                {
                    // Dispose gave the exchange up: the endpoint said nothing wrong, and the sender is ending.
                    Handled(report, false, 0);
                    return;
                }
                lock (_lock) _session = null;
                if (status == 0)
                {
                    // No answer, or an exchange cut short: the packet is not sent again (it may have arrived).
                    Refuse(Unreachable());
                }
                else if (status == 410)
                {
                    Refuse(Expired);
                }
                else
                {
                    // 404/403: not the program, or not this protocol.
                    Refuse(new PeltoRefusal(status, error ?? "bad_answer", message ?? error ?? "HTTP " + status.ToString(CultureInfo.InvariantCulture)));
                }
                Handled(report, false, 0);
                // Find the session again after a pause that grows.
                if (Pause(backoff))
                {
                    return;
                }
                backoff = Math.Min(backoff * 2, BackoffLastMs);
            }
        }

        // ---- one kept HTTP/1.1 connection ----

        sealed class Answer
        {
            public int Status;
            public Dictionary<string, object> Document;
            public bool Keep;
        }

        sealed class Failed : Exception
        {
        }

        // The exchange was given up because the adapter is being disposed: not a sign of the endpoint.
        sealed class Cut : Exception
        {
        }

        // The connection to the endpoint: one request at a time on a kept HTTP/1.1 connection, a new one when the
        // endpoint said it closes, closed it meanwhile, or an exchange failed. A request is written again only
        // when none of its bytes left on a connection that turned out closed: never a packet twice.
        sealed class Link
        {
            // Every wait on the network is cut into slices this long, so that Dispose ends the sender within one
            // slice whatever the program does (accepts and never answers, or answers a byte now and then).
            const int SliceMs = 50;
            // A kept connection idle this long is closed by this side: the endpoint closes its own after 5 s, and a
            // request written into a connection the endpoint is closing would be lost.
            const long IdleLimitMs = 4000;
            const int AnswerLimit = 65536;

            readonly int _port;
            readonly Stopwatch _clock;
            readonly PeltoAdapter _owner;
            Socket _socket;
            long _lastUsedMs;
            public int Connections;
            // The last exchange failed only because Dispose was called.
            public bool CutByClose;

            public Link(int port, Stopwatch clock, PeltoAdapter owner)
            {
                _port = port;
                _clock = clock;
                _owner = owner;
            }

            public void Close()
            {
                if (_socket != null)
                {
                    try
                    {
                        _socket.Close();
                    }
                    catch (Exception)
                    {
                        // Closing a broken socket: nothing left to do.
                    }
                    _socket = null;
                }
            }

            // The answer, or null when there was none; wrote: whether any byte of the request was written.
            public Answer Request(string method, string path, byte[] body, out bool wrote)
            {
                DropIfStale();
                bool reused = _socket != null;
                Answer answer = Exchange(method, path, body, out wrote);
                if (answer == null && reused && !wrote && !_owner._closing)
                {
                    // The kept connection ended before any byte of this request left: nothing to fear in writing
                    // it once on a new one.
                    answer = Exchange(method, path, body, out wrote);
                }
                return answer;
            }

            void DropIfStale()
            {
                if (_socket == null)
                {
                    return;
                }
                bool stale;
                try
                {
                    // Readable while idle: the endpoint closed it, or sent what nobody asked for. Either way it is done.
                    stale = _clock.ElapsedMilliseconds - _lastUsedMs > IdleLimitMs || _socket.Poll(0, SelectMode.SelectRead) ||
                            _socket.Poll(0, SelectMode.SelectError);
                }
                catch (Exception)
                {
                    stale = true;
                }
                if (stale)
                {
                    Close();
                }
            }

            void Wait(SelectMode mode, long deadline)
            {
                for (;;)
                {
                    if (_owner._closing)
                    {
                        throw new Cut();
                    }
                    long left = deadline - _clock.ElapsedMilliseconds;
                    if (left <= 0)
                    {
                        throw new Failed();
                    }
                    if (_socket.Poll((int)Math.Min(left, SliceMs) * 1000, mode) || _socket.Poll(0, SelectMode.SelectError))
                    {
                        return;
                    }
                }
            }

            void Connect(long deadline)
            {
                _socket = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
                _socket.NoDelay = true;
                IAsyncResult connecting = _socket.BeginConnect(new IPEndPoint(IPAddress.Loopback, _port), null, null);
                while (!connecting.AsyncWaitHandle.WaitOne(SliceMs))
                {
                    if (_owner._closing)
                    {
                        throw new Cut();
                    }
                    if (_clock.ElapsedMilliseconds > deadline)
                    {
                        throw new Failed();
                    }
                }
                _socket.EndConnect(connecting);
                _socket.Blocking = false;
                Interlocked.Increment(ref Connections);
            }

            Answer Exchange(string method, string path, byte[] body, out bool wrote)
            {
                wrote = false;
                long deadline = _clock.ElapsedMilliseconds + RequestTimeoutMs;
                var head = new StringBuilder(160);
                head.Append(method).Append(' ').Append(path).Append(" HTTP/1.1\r\n");
                head.Append("Host: 127.0.0.1:").Append(_port.ToString(CultureInfo.InvariantCulture)).Append("\r\n");
                if (body != null)
                {
                    head.Append("Content-Type: application/json\r\n");
                    head.Append("Content-Length: ").Append(body.Length.ToString(CultureInfo.InvariantCulture)).Append("\r\n");
                }
                head.Append("\r\n");
                byte[] headBytes = Encoding.ASCII.GetBytes(head.ToString());
                byte[] request = new byte[headBytes.Length + (body == null ? 0 : body.Length)];
                Buffer.BlockCopy(headBytes, 0, request, 0, headBytes.Length);
                if (body != null)
                {
                    Buffer.BlockCopy(body, 0, request, headBytes.Length, body.Length);
                }
                int sent = 0;
                CutByClose = false;
                try
                {
                    if (_socket == null)
                    {
                        Connect(deadline);
                    }
                    while (sent < request.Length)
                    {
                        Wait(SelectMode.SelectWrite, deadline);
                        SocketError error;
                        int n = _socket.Send(request, sent, request.Length - sent, SocketFlags.None, out error);
                        if (error == SocketError.Success)
                        {
                            sent += n;
                        }
                        else if (error != SocketError.WouldBlock && error != SocketError.Interrupted)
                        {
                            throw new Failed();
                        }
                    }
                    Answer answer = ReadAnswer(deadline);
                    _lastUsedMs = _clock.ElapsedMilliseconds;
                    wrote = true;
                    if (!answer.Keep)
                    {
                        Close();
                    }
                    return answer;
                }
                catch (Exception failure)
                {
                    // Failed, Cut, SocketException, ObjectDisposedException: the exchange is over, and so is the connection.
                    CutByClose = failure is Cut;
                    wrote = sent > 0;
                    Close();
                    return null;
                }
            }

            int Receive(byte[] buffer, int offset, long deadline)
            {
                for (;;)
                {
                    Wait(SelectMode.SelectRead, deadline);
                    SocketError error;
                    int n = _socket.Receive(buffer, offset, buffer.Length - offset, SocketFlags.None, out error);
                    if (error == SocketError.WouldBlock || error == SocketError.Interrupted)
                    {
                        continue;
                    }
                    if (error != SocketError.Success || n <= 0)
                    {
                        throw new Failed();
                    }
                    return n;
                }
            }

            static int IndexOfHeadEnd(byte[] data, int length)
            {
                for (int i = 3; i < length; i++)
                {
                    if (data[i - 3] == '\r' && data[i - 2] == '\n' && data[i - 1] == '\r' && data[i] == '\n')
                    {
                        return i + 1;
                    }
                }
                return -1;
            }

            Answer ReadAnswer(long deadline)
            {
                var data = new byte[AnswerLimit + 16384];
                int length = 0, headEnd;
                while ((headEnd = IndexOfHeadEnd(data, length)) < 0)
                {
                    if (length >= 16384)
                    {
                        throw new Failed();
                    }
                    length += Receive(data, length, deadline);
                }
                string[] lines = Encoding.ASCII.GetString(data, 0, headEnd - 4).Split(new[] { "\r\n" }, StringSplitOptions.None);
                // "HTTP/1.1 202 Accepted"; a 100 Continue never comes, as no Expect is sent.
                int status;
                if (lines[0].Length < 12 || !lines[0].StartsWith("HTTP/1.", StringComparison.Ordinal) ||
                    !int.TryParse(lines[0].Substring(9, 3), NumberStyles.None, CultureInfo.InvariantCulture, out status))
                {
                    throw new Failed();
                }
                int contentLength = -1;
                string connection = "";
                for (int i = 1; i < lines.Length; i++)
                {
                    int colon = lines[i].IndexOf(':');
                    if (colon <= 0)
                    {
                        continue;
                    }
                    string name = lines[i].Substring(0, colon).Trim().ToLowerInvariant();
                    string value = lines[i].Substring(colon + 1).Trim();
                    if (name == "content-length" && !int.TryParse(value, NumberStyles.None, CultureInfo.InvariantCulture, out contentLength))
                    {
                        contentLength = -1;
                    }
                    else if (name == "connection")
                    {
                        connection = "," + value.ToLowerInvariant().Replace(" ", "") + ",";
                    }
                }
                bool keep = lines[0].StartsWith("HTTP/1.0", StringComparison.Ordinal) ? connection.Contains(",keep-alive,")
                                                                                       : !connection.Contains(",close,");
                int bodyLength;
                if (contentLength >= 0 && contentLength <= AnswerLimit)
                {
                    while (length - headEnd < contentLength)
                    {
                        length += Receive(data, length, deadline);
                    }
                    // Bytes nobody asked for: the next answer could not be told from them.
                    keep &= length - headEnd == contentLength;
                    bodyLength = contentLength;
                }
                else
                {
                    // No length to go by (the endpoint always gives one): the answer ends with the connection.
                    keep = false;
                    try
                    {
                        while (length < data.Length)
                        {
                            length += Receive(data, length, deadline);
                        }
                    }
                    catch (Failed)
                    {
                        // The end of the connection is the end of the answer.
                    }
                    bodyLength = length - headEnd;
                }
                return new Answer
                {
                    Status = status,
                    Document = TinyJson.ParseObject(Encoding.UTF8.GetString(data, headEnd, bodyLength)),
                    Keep = keep,
                };
            }
        }

        // Just enough JSON to read the endpoint's answers: objects, arrays, strings, numbers (whole ones as
        // long, others as double, invariant), true, false, null. Null when the text is not one object.
        static class TinyJson
        {
            public static Dictionary<string, object> ParseObject(string text)
            {
                int i = 0;
                try
                {
                    var value = Value(text, ref i) as Dictionary<string, object>;
                    Space(text, ref i);
                    return i == text.Length ? value : null;
                }
                catch (Exception)
                {
                    return null; // FormatException, IndexOutOfRangeException at a cut answer, OverflowException
                }
            }

            static void Space(string s, ref int i)
            {
                while (i < s.Length && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
                {
                    i++;
                }
            }

            static object Value(string s, ref int i)
            {
                Space(s, ref i);
                char c = s[i];
                if (c == '{')
                {
                    var map = new Dictionary<string, object>();
                    i++;
                    Space(s, ref i);
                    if (s[i] == '}')
                    {
                        i++;
                        return map;
                    }
                    for (;;)
                    {
                        Space(s, ref i);
                        if (s[i] != '"')
                        {
                            throw new FormatException();
                        }
                        string key = Text(s, ref i);
                        Space(s, ref i);
                        if (s[i++] != ':')
                        {
                            throw new FormatException();
                        }
                        map[key] = Value(s, ref i);
                        Space(s, ref i);
                        if (s[i] == ',')
                        {
                            i++;
                            continue;
                        }
                        if (s[i++] != '}')
                        {
                            throw new FormatException();
                        }
                        return map;
                    }
                }
                if (c == '[')
                {
                    var list = new List<object>();
                    i++;
                    Space(s, ref i);
                    if (s[i] == ']')
                    {
                        i++;
                        return list;
                    }
                    for (;;)
                    {
                        list.Add(Value(s, ref i));
                        Space(s, ref i);
                        if (s[i] == ',')
                        {
                            i++;
                            continue;
                        }
                        if (s[i++] != ']')
                        {
                            throw new FormatException();
                        }
                        return list;
                    }
                }
                if (c == '"')
                {
                    return Text(s, ref i);
                }
                if (Word(s, ref i, "true"))
                {
                    return true;
                }
                if (Word(s, ref i, "false"))
                {
                    return false;
                }
                if (Word(s, ref i, "null"))
                {
                    return null;
                }
                int start = i;
                while (i < s.Length && "+-0123456789.eE".IndexOf(s[i]) >= 0)
                {
                    i++;
                }
                string number = s.Substring(start, i - start);
                long whole;
                if (long.TryParse(number, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out whole))
                {
                    return whole;
                }
                return double.Parse(number, NumberStyles.Float, CultureInfo.InvariantCulture);
            }

            static bool Word(string s, ref int i, string word)
            {
                if (string.CompareOrdinal(s, i, word, 0, word.Length) != 0)
                {
                    return false;
                }
                i += word.Length;
                return true;
            }

            static string Text(string s, ref int i)
            {
                var text = new StringBuilder();
                i++; // the opening quote
                for (;;)
                {
                    char c = s[i++];
                    if (c == '"')
                    {
                        return text.ToString();
                    }
                    if (c != '\\')
                    {
                        text.Append(c);
                        continue;
                    }
                    char e = s[i++];
                    switch (e)
                    {
                    case 'n': text.Append('\n'); break;
                    case 'r': text.Append('\r'); break;
                    case 't': text.Append('\t'); break;
                    case 'b': text.Append('\b'); break;
                    case 'f': text.Append('\f'); break;
                    case 'u':
                        text.Append((char)int.Parse(s.Substring(i, 4), NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture));
                        i += 4;
                        break;
                    default: text.Append(e); break;
                    }
                }
            }
        }
    }
}
