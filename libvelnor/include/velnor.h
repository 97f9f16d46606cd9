/*
 * velnor.h — the VELNOR device bus.
 *
 * Devices (cameras, mounts, focusers, agents, ...) and clients (the application, agents, remote
 * programs) meet on one bus. A device defines properties — named vectors of text, number,
 * switch, light or BLOB items — updates and deletes them; every attached client learns of each
 * definition, update and deletion through its callbacks, and changes a property by name, which
 * reaches the device that owns it.
 *
 * The bus of one process holds:
 *   - local devices: records attached with velnor_attach_device, from the application itself or
 *     from driver modules loaded with velnor_load_driver, and the devices of INDI driver
 *     executables started with velnor_start_subprocess;
 *   - remote devices: the devices of every server connected with velnor_connect_server, named
 *     "<device> @ <suffix>" and marked is_remote;
 *   - clients: records attached with velnor_attach_client, and the remote clients of the local
 *     server started with velnor_server_start, which serves every local device.
 *
 * Wire protocol: INDI XML over TCP (and over the standard input and output of driver
 * executables). Peers of this library announce version 2.0 (record version 512) and then use
 * two extensions: a number item's target, and BLOBs delivered by URL (fetched with a plain
 * HTTP GET from the same port). Any other peer is an INDI 1.7 peer (legacy, version below 512)
 * and gets plain INDI 1.7. Our client connections fetch BLOBs that come by URL themselves, so
 * every client of the library gets the bytes (with `url` kept). A device of a connected server
 * has that server's version; a driver executable's devices are legacy; for legacy devices a
 * number's target equals its value.
 *
 * Properties without items (a list that is empty for now) travel between 2.0 peers as they are.
 * INDI 1.7 wants at least one member in every vector, so a legacy peer (a remote client, or a
 * driver executable watching a device) is never sent such a property, neither its definition
 * nor its updates nor its deletion, and a property defined again without items is deleted there
 * (defined again with items, it comes back). A change without items is not sent to a legacy
 * server or driver executable.
 *
 * Remote names: a device of a connected server is "<device> @ <suffix>" (suffix: the service
 * name, else the host for port 7624, else "host:port") in the device record and in every
 * property record's device field. Changes to such a name go to that server under the plain
 * name. The local server serves local devices only, never those of servers we are connected to.
 *
 * Device names: a name belongs to the first driver that defines it (a device attached with
 * velnor_attach_device, also from a driver module, claims its name when it attaches; a driver
 * executable or a connected server when it first defines it). What another driver says under a
 * name that is held (definitions, updates, deletes, messages) is refused: no client sees it, and
 * changes of that name reach the holder alone. The first refusal of each name and driver is
 * logged as an error naming the device, the driver refused and the holder. The name is free
 * again once its holder deletes the whole device or goes away (device detached, module
 * unloaded, executable ended, server disconnected); the drivers that were refused it are then
 * asked for its definitions, and the first to define it holds it.
 *
 * BLOBs: a client gets no BLOB updates until it asks (velnor_enable_blob; INDI's "Never"
 * default). A frame is stored once however many clients get it. A client of this process gets
 * every frame, until the frames waiting for it hold more than maxLocalBlobBacklogBytes (1 GiB;
 * VELNOR_MAX_LOCAL_BLOB_BACKLOG_BYTES): from then on a newer frame of a property replaces one
 * still waiting for it. For remote clients, frames are of two kinds. Frames of a stream (video,
 * live view) may be thinned: an update whose record has VELNOR_PROPERTY_STREAM in its flags, or a
 * frame of an INDI peer whose format begins ".stream". Every other frame (an exposure) reaches
 * every remote client that enabled it, whole and in order, or that client is cut off.
 *
 * Server limits, per remote client (bytes waiting to be written): a newer stream frame of a
 * property replaces one that has not started to go out, and while more than
 * maxStreamBacklogBytes (8 MiB; environment VELNOR_MAX_STREAM_BACKLOG_BYTES) wait, new stream
 * frames are dropped for that client. A client that keeps reading is never cut off for being
 * slower than a driver: while more than a quarter of maxClientBacklogBytes (256 MiB;
 * VELNOR_MAX_CLIENT_BACKLOG_BYTES) of other updates and frames waits for a client, the output of
 * driver executables is left unread (the drivers wait in their writes) and a local device's
 * exposure (velnor_update_property) waits before it is published, at most twice
 * maxStallMilliseconds. A client is cut off when it makes no progress: less than 64 KiB taken in
 * maxStallMilliseconds (30 s; VELNOR_MAX_STALL_MILLISECONDS) while that much waits, or while more
 * than maxClientBacklogBytes waits. One message bigger than that bound (a BLOB up to
 * VELNOR_MAX_BLOB_BYTES) goes to a client that takes it; past maxClientBacklogBytes plus
 * VELNOR_MAX_BLOB_BYTES waiting, a client is cut off at once. To a 2.0 client an exposure offered
 * by URL counts as waiting until it has fetched it. Frames offered by URL are kept up to
 * maxUrlStoreBytes (512 MiB; VELNOR_MAX_URL_STORE_BYTES), the two newest of
 * each property, and an exposure until the client it was offered to has fetched it or has gone.
 * Each drop is logged with its reason; a cut is logged as an error, and the client is sent an
 * INDI <message> with the reason before the connection closes (it reaches a client that still
 * reads within a few seconds). A peer that sends what is not INDI XML (or breaks the reader's
 * limits: a tag over 64 KiB, a text over 16 MiB, more than 65536 items, a BLOB over 1 GiB:
 * VELNOR_MAX_BLOB_BYTES) gets such a <message> too and is disconnected; a message with bad
 * base64 is skipped.
 *
 * Connections: the server takes up to 128 connections. One that has sent no complete message
 * within 10 s of connecting (VELNOR_MAX_SILENT_MILLISECONDS) is closed, with a <message> saying
 * why. At the limit a new connection is refused with a <message> saying the server is full, and
 * the oldest connection that has not yet sent a message is closed to make room for the next.
 *
 * Threads, in one paragraph: every function may be called from any thread, including from
 * inside any callback of this library (device callbacks define, update, load and unload drivers
 * from inside themselves). The library never holds a lock of its own while it calls back. Each
 * client receives its events in order, define before any update or delete of that property, on
 * a dispatcher thread of its own, so one client that blocks in a callback delays no other client
 * and no socket. Device callbacks (enumerate_properties, change_property, enable_blob) run on
 * the thread that asked: a client's change call, a remote connection's reader, or the attaching
 * thread.
 *
 * Records: the library hands each client one record per (device, property) while the property is
 * defined. A repeated define passes the same record, updated in place; a property defined again
 * after its delete gets a new record. The library writes values into a client-side record on the
 * client's dispatcher thread, under the record's lock (velnor_property_lock), right before the
 * callback that announces them. A record stays readable for as long as someone holds a reference
 * (velnor_property_retain); the library holds one from the define until the delete callback has
 * returned. Text values and inline BLOB bytes must be copied (or the bytes shared with
 * velnor_blob_retain) under the record's lock; numbers, switches, lights and states may be read
 * at any time (a read may see a value from the update in progress).
 *
 * Log: every line of the library goes to velnor_log_message_handler, nowhere else (no stdout,
 * no stderr): errors always, other lines up to the level of velnor_set_log_level.
 *
 * Every function returns velnor_result where it can fail; 0 is success.
 */
#ifndef VELNOR_H
#define VELNOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELNOR_EXPORT __attribute__((visibility("default")))
#else
#define VELNOR_EXPORT
#endif

/* ---------------------------------------------------------------------------------------------
 * Sizes and versions
 * ------------------------------------------------------------------------------------------- */

#define VELNOR_NAME_SIZE 128  /* device, property, group and item names; BLOB formats */
#define VELNOR_VALUE_SIZE 512 /* labels, number formats, BLOB URLs */
#define VELNOR_PATH_SIZE 1024 /* subprocess paths */

/* Protocol versions as records carry them: major * 256 + minor. */
#define VELNOR_VERSION_2_0 512
#define VELNOR_VERSION_INDI_1_7 263
#define VELNOR_VERSION_MAJOR 2
#define VELNOR_VERSION_MINOR 0
#define VELNOR_VERSION_BUILD 324

#define VELNOR_MAX_SUBPROCESSES 10
/* The largest BLOB, in bytes, a peer may send: a larger one ends its connection. */
#define VELNOR_MAX_BLOB_BYTES (1L << 30)
#define VELNOR_DEFAULT_TCP_PORT 7624

/* ---------------------------------------------------------------------------------------------
 * Enumerations (the values are fixed: they travel in records and settings)
 * ------------------------------------------------------------------------------------------- */

typedef enum {
    VELNOR_OK = 0,
    VELNOR_FAILED = 1,            /* generic failure, reason in the log */
    VELNOR_INVALID_ARGUMENT = 2,  /* NULL record, empty name, bad count */
    VELNOR_NOT_FOUND = 3,         /* no such device, property, driver or file */
    VELNOR_IO_ERROR = 4,          /* socket, pipe or file failure */
    VELNOR_PROTOCOL_ERROR = 5,    /* the peer spoke something that is not INDI XML */
    VELNOR_ALREADY_LOADED = 6,    /* the driver is loaded already; taken as loaded */
    VELNOR_ACCESS_DENIED = 7,     /* access token missing or wrong */
    VELNOR_NO_FREE_ENTRY = 8,     /* the subprocess table is full */
    VELNOR_UNSUPPORTED_CPU = 9,   /* a driver module built for another processor */
    VELNOR_INCOMPATIBLE_ABI = 10, /* a driver module built for another library version */
    VELNOR_NOT_RUNNING = 11,      /* velnor_start has not run, or the server is not running */
} velnor_result;

/* A short English text for a result, for log lines ("access denied"); "unknown result" for a
 * value that is none of the above. The text is static: never freed, valid for the process. */
VELNOR_EXPORT const char *velnor_result_string(velnor_result result);

typedef enum {
    VELNOR_STATE_IDLE = 0,
    VELNOR_STATE_OK = 1,
    VELNOR_STATE_BUSY = 2,
    VELNOR_STATE_ALERT = 3,
} velnor_property_state;

typedef enum {
    VELNOR_TYPE_TEXT = 1,
    VELNOR_TYPE_NUMBER = 2,
    VELNOR_TYPE_SWITCH = 3,
    VELNOR_TYPE_LIGHT = 4,
    VELNOR_TYPE_BLOB = 5,
} velnor_property_type;

typedef enum {
    VELNOR_PERM_RO = 1,
    VELNOR_PERM_RW = 2,
    VELNOR_PERM_WO = 3,
} velnor_property_perm;

typedef enum {
    VELNOR_RULE_ONE_OF_MANY = 1,
    VELNOR_RULE_AT_MOST_ONE = 2,
    VELNOR_RULE_ANY_OF_MANY = 3,
} velnor_switch_rule;

/* BLOB delivery for one client and one property (velnor_enable_blob). */
typedef enum {
    VELNOR_BLOB_ALSO_LEGACY = 0, /* deliver BLOBs, for a device of a legacy peer (INDI "Also") */
    VELNOR_BLOB_NEVER = 1,       /* stop delivering BLOBs (INDI "Never"); the default */
    VELNOR_BLOB_ALSO = 2,        /* deliver BLOBs; a 2.0 server may deliver them by URL */
} velnor_blob_mode;

/* Log levels of the library's own lines. A line reaches velnor_log_message_handler when its
 * level is at most the level set with velnor_set_log_level; errors always do. */
typedef enum {
    VELNOR_LOG_ERROR = 0,
    VELNOR_LOG_INFO = 1,  /* clients and servers coming and going, drivers loaded */
    VELNOR_LOG_DEBUG = 2, /* connections, protocol decisions, dropped data */
    VELNOR_LOG_TRACE = 4, /* every message on the wire, property dumps */
} velnor_log_level;

/* ---------------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------------- */

typedef struct velnor_item velnor_item;
typedef struct velnor_property velnor_property;
typedef struct velnor_client velnor_client;
typedef struct velnor_device velnor_device;

struct velnor_item
{
    char name[VELNOR_NAME_SIZE];
    char label[VELNOR_VALUE_SIZE];
    union
    {
        struct
        {
            /* A malloc'd string owned by the record: read it with velnor_get_text_item_value,
             * set it only with velnor_set_text_item_value. */
            char *value;
        } text;
        struct
        {
            char format[VELNOR_VALUE_SIZE]; /* printf-like ("%.2f") or sexagesimal "%W.Pm" */
            double min, max, step, value;
            double target; /* the value asked for; equals value for legacy devices */
        } number;
        struct
        {
            bool value;
        } sw;
        struct
        {
            velnor_property_state value;
        } light;
        struct
        {
            char format[VELNOR_NAME_SIZE]; /* extension with its dot: ".fits", ".fits.gz", ".z" */
            char url[VELNOR_VALUE_SIZE];   /* empty, or an absolute URL holding the bytes */
            long size;                     /* bytes at value (inline) or at url */
            void *value;                   /* inline bytes, or NULL */
        } blob;
    };
};

struct velnor_property
{
    char device[VELNOR_NAME_SIZE];
    char name[VELNOR_NAME_SIZE];
    char group[VELNOR_NAME_SIZE];
    char label[VELNOR_VALUE_SIZE];
    velnor_property_state state;
    velnor_property_type type;
    velnor_property_perm perm;
    velnor_switch_rule rule; /* switches only */
    double timeout;          /* seconds a change may take; 0 = unknown */
    int version;             /* protocol version of the device that defined it */
    int count;               /* items */
    unsigned flags;          /* VELNOR_PROPERTY_* bits, see below */
    velnor_item *items;
    void *internal; /* the library's; never touch */
};

/* velnor_property flags. VELNOR_PROPERTY_STREAM: this update of a BLOB property is a frame of a
 * stream (video, live view), which a remote client that falls behind may skip; a device sets or
 * clears it before each velnor_update_property. Frames without it (exposures) are never skipped.
 * Client-side records carry the flag of the last update; for devices of other processes it is set
 * where the frame's format begins ".stream" (INDI's video streams). */
#define VELNOR_PROPERTY_STREAM 1u

struct velnor_client
{
    char name[VELNOR_NAME_SIZE];
    /* Set by the library for the remote clients of this process's server. A client of this
     * process may set it (before its first change) to act for such a client, as the runs of a
     * script a remote client started do: its changes then reach only what a remote client
     * reaches (this process's devices and driver executables, not those of connected servers),
     * the master token guards them as it guards a remote client's (access_token is the token
     * presented), and devices see is_remote set. */
    bool is_remote;
    int version; /* VELNOR_VERSION_2_0 for clients of this library */
    velnor_result (*attach)(velnor_client *self);
    velnor_result (*define_property)(velnor_client *self, velnor_device *device, velnor_property *property,
                                     const char *message);
    velnor_result (*update_property)(velnor_client *self, velnor_device *device, velnor_property *property,
                                     const char *message);
    /* property->name empty: the whole device is gone. */
    velnor_result (*delete_property)(velnor_client *self, velnor_device *device, velnor_property *property,
                                     const char *message);
    /* device or message may be NULL. */
    velnor_result (*send_message)(velnor_client *self, velnor_device *device, const char *message);
    velnor_result (*detach)(velnor_client *self);
    void *context;         /* the owner's */
    void *internal;        /* the library's; zero before velnor_attach_client */
    uint64_t access_token; /* with is_remote, for a client of this process: the token it presents */
};

struct velnor_device
{
    char name[VELNOR_NAME_SIZE];
    bool is_remote;
    velnor_result last_result;
    int version;           /* VELNOR_VERSION_2_0 for devices of this library (0 is taken as
                              that); below = legacy */
    uint64_t access_token; /* 0: anyone may change its properties; see velnor_set_master_token */
    velnor_result (*attach)(velnor_device *self);
    /* client NULL: every client asks; property NULL: every property. */
    velnor_result (*enumerate_properties)(velnor_device *self, velnor_client *client, velnor_property *property);
    /* property carries the requested items and values (only those the client sent). */
    velnor_result (*change_property)(velnor_device *self, velnor_client *client, velnor_property *property);
    /* may be NULL: BLOB delivery is then the library's business alone. */
    velnor_result (*enable_blob)(velnor_device *self, velnor_client *client, velnor_property *property,
                                 velnor_blob_mode mode);
    velnor_result (*detach)(velnor_device *self);
    void *context;  /* the owner's */
    void *internal; /* the library's; zero before velnor_attach_device */
    /* May be NULL. Told that a client has gone: a remote client of the local server whose
     * connection ended, or a local client that detached (velnor_detach_client, also one a module
     * left attached at its unload). `client` is the pointer that client's changes and
     * enumerations carried to change_property and enumerate_properties. Every attached device
     * with this callback is told once per client, whether or not the client changed it, on the
     * thread that ends the client (the remote connection's reader, or the thread that detaches),
     * with no lock of the library held; a local client's detach callback runs after it. A remote
     * client's changes run on that same reader, so its last change has returned by then; a local
     * client must not change anything once velnor_detach_client has begun (detach does not wait
     * for changes of that client on other threads). That pointer is never passed to the device
     * again for that client (a client attached later may be given the same address). A device
     * that keeps state per client (motion a client started) drops it here. */
    velnor_result (*client_gone)(velnor_device *self, velnor_client *client);
};

/* The state of a server entry (velnor_get_server_state). */
typedef enum velnor_server_state {
    VELNOR_SERVER_CONNECTED = 0,    /* the connection is up */
    VELNOR_SERVER_RECONNECTING = 1, /* the server went away: the library connects again until it is back */
    VELNOR_SERVER_DISCONNECTED = 2, /* disconnected with velnor_disconnect_server, or never connected */
} velnor_server_state;

/* A server connected with velnor_connect_server; owned by the library. */
typedef struct velnor_server_entry
{
    char name[VELNOR_NAME_SIZE]; /* the service name, or empty for host and port */
    char host[VELNOR_NAME_SIZE];
    int port;
    char suffix[VELNOR_VALUE_SIZE]; /* what its devices carry after " @ " */
    int version;                    /* the server's protocol version, once known: the connection's reader thread
                                       writes it, so read it with velnor_get_server_version */
    void *internal;
} velnor_server_entry;

/* A driver executable run by velnor_start_subprocess; one of velnor_available_subprocesses. */
typedef struct velnor_subprocess_entry
{
    char path[VELNOR_PATH_SIZE];
    pid_t pid;           /* the driver's process while one runs; 0 between a death and its
                            restart, and once the driver has ended for good. Read it with
                            velnor_get_subprocess_pid: the library's threads change it. */
    bool thread_started; /* the entry is taken: from velnor_start_subprocess until
                            velnor_kill_subprocess, also after the driver ended by itself. Read
                            it with velnor_get_subprocess_started, from any thread. */
    void *internal;
} velnor_subprocess_entry;

/* A loaded driver module; opaque. */
typedef struct velnor_driver_entry velnor_driver_entry;

/* ---------------------------------------------------------------------------------------------
 * Globals the application sets before velnor_start (and the server globals before
 * velnor_server_start)
 *
 * Threads, one rule: a global is either the application's, set on one thread before the call
 * named at it and only read by the library (velnor_start and velnor_server_start hand what was
 * set to the library's threads), or shared with the library's threads, and then read and written
 * only through the atomic accessors below: velnor_server_tcp_port, and a subprocess entry's pid
 * and thread_started (and a server entry's version).
 * ------------------------------------------------------------------------------------------- */

/* The name this process's connections give themselves on servers. Not freed by the library. Set
 * before velnor_start; read by velnor_connect_server. */
VELNOR_EXPORT extern char *velnor_client_name;
/* Receives every line of the library's log, on any thread; must not block. A NULL message is
 * never passed; invalid UTF-8 is replaced. Lines go nowhere else (no stdout, no stderr). No lock
 * of the library is held while it runs, so it may call into the library (whose lines then come to
 * it again, on the same thread). Set before velnor_start: the library loads it atomically, so a
 * later change must be an atomic store (__atomic_store_n). */
VELNOR_EXPORT extern void (*velnor_log_message_handler)(int level, const char *message);
/* Told, on a thread of the library with no lock of it held, when a driver executable started with
 * velnor_start_subprocess has ended for good by itself: `died` true when it died again after its
 * last restart (the library gave it up), false when it exited with status 0. `reason` says how,
 * e.g. "died of signal 9 (Killed) after 3 restarts"; it lives until the handler returns. The
 * entry stays taken (pid 0) until velnor_kill_subprocess, which the handler may call. Never told
 * for a driver stopped with velnor_kill_subprocess. Set before velnor_start, or NULL: the library
 * loads it atomically, so a later change must be an atomic store (__atomic_store_n). */
VELNOR_EXPORT extern void (*velnor_subprocess_ended_handler)(velnor_subprocess_entry *entry, bool died,
                                                             const char *reason);
/* Told, on a thread of the library with no lock of it held, when a server entry of
 * velnor_connect_server changes between VELNOR_SERVER_CONNECTED and VELNOR_SERVER_RECONNECTING
 * (not at the first connection, nor at velnor_disconnect_server). Set before velnor_start, or
 * NULL: the library loads it atomically, so a later change must be an atomic store. */
VELNOR_EXPORT extern void (*velnor_server_state_handler)(velnor_server_entry *entry, int state);
/* When set, velnor_start_subprocess runs only executables that lie (symbolic links resolved) in
 * a folder named "Drivers", in a folder of VELNOR_DRIVERS_PATH (colon-separated), or in the
 * system's INDI driver folders /usr/bin and /usr/local/bin; others give VELNOR_ACCESS_DENIED.
 * Only velnor_start_subprocess reads it, on its caller's thread: set it before velnor_start, or
 * on the thread that starts the drivers. */
VELNOR_EXPORT extern bool velnor_is_sandboxed;
/* The port the local server listens on: 0 = any free port. velnor_server_start writes the bound
 * port back before its first client-count report. Shared: use velnor_get_server_tcp_port and
 * velnor_set_server_tcp_port. */
VELNOR_EXPORT extern int velnor_server_tcp_port;
/* The local server's own service name, so that it can recognise itself. Set before
 * velnor_server_start, on its thread: it reads the name once, for that run of the server. */
VELNOR_EXPORT extern char velnor_local_service_name[VELNOR_NAME_SIZE];
/* The subprocess table; entries are reused. Written by the library under a lock of its own: read
 * pid and thread_started with the accessors below. */
VELNOR_EXPORT extern velnor_subprocess_entry velnor_available_subprocesses[VELNOR_MAX_SUBPROCESSES];
/* "All devices, all properties": a record with empty device and name. */
VELNOR_EXPORT extern velnor_property *const VELNOR_ALL_PROPERTIES;

/* Atomic reads and writes of what the library's threads share with the application's, from any
 * thread. velnor_server_start reads the port with velnor_get_server_tcp_port and writes the
 * bound one back with velnor_set_server_tcp_port. */
VELNOR_EXPORT int velnor_get_server_tcp_port(void);
VELNOR_EXPORT void velnor_set_server_tcp_port(int port);
/* thread_started and pid of an entry of velnor_available_subprocesses (false and 0 for NULL). */
VELNOR_EXPORT bool velnor_get_subprocess_started(const velnor_subprocess_entry *entry);
VELNOR_EXPORT pid_t velnor_get_subprocess_pid(const velnor_subprocess_entry *entry);
/* The version of a server entry of velnor_connect_server (0 for NULL). */
VELNOR_EXPORT int velnor_get_server_version(const velnor_server_entry *entry);
/* The velnor_server_state of a server entry (VELNOR_SERVER_DISCONNECTED for NULL). */
VELNOR_EXPORT int velnor_get_server_state(const velnor_server_entry *entry);

/* ---------------------------------------------------------------------------------------------
 * Start, log and access
 * ------------------------------------------------------------------------------------------- */

/* Starts the library's threads. Call once, before attaching anything. */
VELNOR_EXPORT velnor_result velnor_start(void);
/* Starts hot-plug watching for drivers that want it (none on Linux yet: succeeds). */
VELNOR_EXPORT velnor_result velnor_start_usb_event_handler(void);

VELNOR_EXPORT void velnor_set_log_level(int level);
/* Cheap and lock-free. */
VELNOR_EXPORT int velnor_get_log_level(void);

/* The master access token (0 = none). When set, a remote client must present it to change a
 * property of a local device whose access_token is not 0, and to change the properties that
 * load code or start work on this machine ("DRIVERS", "SOLVER_CONTROL") of any local device.
 * Our client presents the token of its own process with every change it sends to a 2.0 server. */
VELNOR_EXPORT uint64_t velnor_get_master_token(void);
/* Also ends the pending state (velnor_set_master_token_pending). */
VELNOR_EXPORT void velnor_set_master_token(uint64_t token);
/* The pending master token: a token is kept (in the application's keyring, say) but not known
 * yet. While pending, every change of a remote client that the master token guards — a property
 * of a local device whose access_token is not 0, "DRIVERS" or "SOLVER_CONTROL" of any local
 * device — is refused with an error line in the log and an "Access denied" message to that
 * client, whatever token it presents; the master token set meanwhile is not consulted. Other
 * changes, and every change of a client of this process, go through as usual. Pending ends with
 * velnor_set_master_token (with the token read, or 0 when none is kept any more) or with
 * velnor_set_master_token_pending(false). Off at start; may be set before velnor_start, so that
 * no server runs a moment unguarded. */
VELNOR_EXPORT bool velnor_get_master_token_pending(void);
VELNOR_EXPORT void velnor_set_master_token_pending(bool pending);

/* ---------------------------------------------------------------------------------------------
 * Clients
 * ------------------------------------------------------------------------------------------- */

/* Registers a client, defines every property on the bus to it, and from then on reports every
 * define, update and delete of every device, local and remote. Its attach callback runs first,
 * on the client's dispatcher thread, before any other callback.
 * The velnor_device passed to a client's callbacks is the library's picture of the device
 * (name, is_remote, version; no callbacks), valid during the callback. */
VELNOR_EXPORT velnor_result velnor_attach_client(velnor_client *client);
/* Stops the reports (waits for a callback in progress on another thread), releases the library's
 * references to the client's records, tells every attached device that the client has gone
 * (velnor_device.client_gone), and then calls detach. Must not be called from inside one of this
 * client's own callbacks. */
VELNOR_EXPORT velnor_result velnor_detach_client(velnor_client *client);
/* True for a client on this machine: a client of this process that does not act for a remote
 * client (is_remote clear), or a remote client of this process's server whose connection comes
 * from a loopback address (127.0.0.0/8, ::1) or a Unix socket. Decided by the connection, never
 * by the client's name. For devices that take from such a client only what must not come from
 * another machine (a folder of this machine's file system, say); call it during the client's
 * change_property. NULL: false. */
VELNOR_EXPORT bool velnor_client_is_local(const velnor_client *client);

/* Asks devices to define their properties again: `property` names a device and property; an
 * empty name asks for every property of the device, VELNOR_ALL_PROPERTIES (or NULL) for
 * everything, on every server. Only `client` gets the definitions (client NULL: every client).
 * Local devices are asked (their enumerate_properties); the devices of connected servers and
 * driver executables are answered from what they last sent, which the library keeps current.
 * Properties already known come back with the same record. */
VELNOR_EXPORT velnor_result velnor_enumerate_properties(velnor_client *client, velnor_property *property);

/* Switches BLOB delivery of one property (an empty property name: every BLOB property of the
 * device) for this client: VELNOR_BLOB_ALSO or VELNOR_BLOB_ALSO_LEGACY deliver, VELNOR_BLOB_NEVER
 * stops. For a device of a connected server the server is asked to send them (as long as one
 * client of this process wants them); a local device's enable_blob callback is told. */
VELNOR_EXPORT velnor_result velnor_enable_blob(velnor_client *client, velnor_property *property, velnor_blob_mode mode);

/* Change requests. Everything is copied during the call. Item names unknown to the device are
 * passed on as given; count 0 is allowed; an entry with a NULL name is skipped. A device named
 * "X @ suffix" is reached on that server as "X"; a local device's change_property runs on the
 * calling thread. VELNOR_NOT_FOUND when no device has that name. To a 2.0 server the process's
 * master token goes with every change (see velnor_set_master_token). */
VELNOR_EXPORT velnor_result velnor_change_text_property(velnor_client *client, const char *device, const char *property,
                                                        int count, const char **items, const char **values);
VELNOR_EXPORT velnor_result velnor_change_number_property(velnor_client *client, const char *device,
                                                          const char *property, int count, const char **items,
                                                          const double *values);
VELNOR_EXPORT velnor_result velnor_change_switch_property(velnor_client *client, const char *device,
                                                          const char *property, int count, const char **items,
                                                          const bool *values);
/* True when a change of `device` runs device code on the calling thread: a device of this
 * process (attached with velnor_attach_device, also from a driver module). False for the devices
 * of driver executables and connected servers, whose changes are queued for their connection and
 * written as far as it takes them without waiting (they never wait for the peer), and for names
 * no driver holds. */
VELNOR_EXPORT bool velnor_device_in_process(const char *device);
/* An entry whose name, value, format and url are NULL and size 0 is skipped. */
VELNOR_EXPORT velnor_result velnor_change_blob_property(velnor_client *client, const char *device, const char *property,
                                                        int count, const char **items, void **values, const long *sizes,
                                                        const char **formats, const char **urls);

/* A record's lifetime and lock (see "Records" above). They work on client-side records and on
 * records made with the init functions alike (and do nothing to records made otherwise). */
VELNOR_EXPORT void velnor_property_retain(velnor_property *property);
VELNOR_EXPORT void velnor_property_release_ref(velnor_property *property);
VELNOR_EXPORT void velnor_property_lock(velnor_property *property);
VELNOR_EXPORT void velnor_property_unlock(velnor_property *property);

/* The text of a text item: never NULL ("" when empty). Copy it under velnor_property_lock. */
VELNOR_EXPORT const char *velnor_get_text_item_value(velnor_item *item);

/* Inline BLOB bytes shared instead of copied. Once they have arrived, the bytes of a client-side
 * record's BLOB item never change: an update points the item at new bytes. velnor_blob_retain
 * keeps the bytes item `index` points at now (item->blob.value, item->blob.size) alive past the
 * record's next update and its delete, until velnor_blob_release, which any thread may call.
 * Call it under velnor_property_lock. NULL when the item holds no inline bytes, or the record is
 * not one the library filled (made with the init functions, or by the caller). */
typedef struct velnor_blob velnor_blob;
VELNOR_EXPORT velnor_blob *velnor_blob_retain(velnor_property *property, int index);
VELNOR_EXPORT void velnor_blob_release(velnor_blob *blob);

/* Writes a multi-line description of the record through the log handler (at any level), items
 * and their values when `items` is set. Items whose name holds "PASSWORD" (any case) show
 * "****", here and in the library's own trace of the wire (log level 4). */
VELNOR_EXPORT void velnor_trace_property(const char *message, velnor_client *client, velnor_property *property,
                                         bool definition, bool items);

/* ---------------------------------------------------------------------------------------------
 * Devices and the records they own
 * ------------------------------------------------------------------------------------------- */

/* Registers a local device and calls its attach on the calling thread; attach defines the
 * device's properties (velnor_define_property). A non-zero result of attach detaches it again
 * and is returned. */
VELNOR_EXPORT velnor_result velnor_attach_device(velnor_device *device);
/* Deletes every property of the device at every client, then calls its detach. */
VELNOR_EXPORT velnor_result velnor_detach_device(velnor_device *device);

/* Records owned by the device's code, made with these and freed with velnor_release_property.
 * Items start zeroed; fill them with the item functions. */
VELNOR_EXPORT velnor_property *velnor_init_text_property(const char *device, const char *name, const char *group,
                                                         const char *label, velnor_property_state state,
                                                         velnor_property_perm perm, int count);
VELNOR_EXPORT velnor_property *velnor_init_number_property(const char *device, const char *name, const char *group,
                                                           const char *label, velnor_property_state state,
                                                           velnor_property_perm perm, int count);
VELNOR_EXPORT velnor_property *velnor_init_switch_property(const char *device, const char *name, const char *group,
                                                           const char *label, velnor_property_state state,
                                                           velnor_property_perm perm, velnor_switch_rule rule,
                                                           int count);
VELNOR_EXPORT velnor_property *velnor_init_light_property(const char *device, const char *name, const char *group,
                                                          const char *label, velnor_property_state state, int count);
VELNOR_EXPORT velnor_property *velnor_init_blob_property(const char *device, const char *name, const char *group,
                                                         const char *label, velnor_property_state state,
                                                         velnor_property_perm perm, int count);
VELNOR_EXPORT void velnor_init_text_item(velnor_item *item, const char *name, const char *label, const char *value);
VELNOR_EXPORT void velnor_init_number_item(velnor_item *item, const char *name, const char *label, const char *format,
                                           double min, double max, double step, double value);
VELNOR_EXPORT void velnor_init_switch_item(velnor_item *item, const char *name, const char *label, bool value);
VELNOR_EXPORT void velnor_init_light_item(velnor_item *item, const char *name, const char *label,
                                          velnor_property_state value);
VELNOR_EXPORT void velnor_init_blob_item(velnor_item *item, const char *name, const char *label, const char *format);
/* Replaces a text item's value with a copy of `value` (NULL = ""). */
VELNOR_EXPORT void velnor_set_text_item_value(velnor_item *item, const char *value);
/* Points a BLOB item at `size` bytes that stay the caller's. velnor_update_property copies them
 * once, before it returns, into a buffer that every client then shares. */
VELNOR_EXPORT void velnor_set_blob_item_value(velnor_item *item, const void *value, long size, const char *format);
/* Drops the device code's reference to a record made with the init functions (it is freed once
 * no one holds it). A record still defined on an attached device is first deleted at the
 * clients. The library keeps no pointer to it. */
VELNOR_EXPORT void velnor_release_property(velnor_property *property);

/* Sorts the items from index `first` on by label, case-sensitively (byte order), ties by name. */
VELNOR_EXPORT void velnor_property_sort_items(velnor_property *property, int first);
/* True when `asked` is NULL, or names the same device and property (an empty name in `asked`
 * matches every property of the device; an empty device matches every device). */
VELNOR_EXPORT bool velnor_property_match(velnor_property *record, velnor_property *asked);
/* Copies item values from `src` into the items of the same name in `dst` (others are ignored);
 * with `with_state` also the state. Text values are copied. */
VELNOR_EXPORT void velnor_property_copy_values(velnor_property *dst, velnor_property *src, bool with_state);
/* Sets one switch; under VELNOR_RULE_ONE_OF_MANY switching one on switches the others off. */
VELNOR_EXPORT void velnor_set_switch(velnor_property *property, velnor_item *item, bool value);
VELNOR_EXPORT velnor_item *velnor_find_item(velnor_property *property, const char *name);

/* Sends the definition, the current values, or the deletion of a record of `device` to every
 * client (message may be NULL). Re-entrant: callable from inside any callback. The record stays
 * the caller's; the library copies what it sends. velnor_delete_property with NULL deletes
 * every property of the device. */
VELNOR_EXPORT velnor_result velnor_define_property(velnor_device *device, velnor_property *property,
                                                   const char *message);
VELNOR_EXPORT velnor_result velnor_update_property(velnor_device *device, velnor_property *property,
                                                   const char *message);
VELNOR_EXPORT velnor_result velnor_delete_property(velnor_device *device, velnor_property *property,
                                                   const char *message);
/* An update of a BLOB property of `device` whose item named `item` takes its bytes from a file
 * instead of memory: the first `size` bytes of the regular file open as `fd` (from offset 0;
 * size at most VELNOR_MAX_BLOB_BYTES), in `format`. The other items, the state and the message
 * are as for velnor_update_property. The library duplicates `fd` (the caller closes its own when
 * it likes) and reads the file as the update goes out, a piece at a time: remote clients get its
 * bytes (base64 made as their connection takes it, or by URL) without the file ever being held in
 * memory whole; a client of this process that wants the BLOB gets the bytes read into memory
 * once. The file must not shrink while it is in use (until every client has it): a connection
 * that cannot read the announced bytes is closed. VELNOR_INVALID_ARGUMENT for an unknown item, a
 * property that is not a BLOB property, or a size beyond the file or the limit; VELNOR_IO_ERROR
 * when `fd` cannot be used. Any thread; re-entrant like velnor_update_property. */
VELNOR_EXPORT velnor_result velnor_update_blob_property_from_file(velnor_device *device, velnor_property *property,
                                                                  const char *item, int fd, long size,
                                                                  const char *format, const char *message);
/* A message of the device to every client. */
VELNOR_EXPORT velnor_result velnor_send_message(velnor_device *device, const char *format, ...)
        __attribute__((format(printf, 2, 3)));

/* ---------------------------------------------------------------------------------------------
 * The local server and remote servers
 * ------------------------------------------------------------------------------------------- */

/* Serves every local device on TCP port velnor_server_tcp_port (0: any free port; all
 * interfaces) until velnor_server_shutdown; blocks the calling thread that long. The bound port
 * is written back into velnor_server_tcp_port before client_count is called the first time:
 * once right after the socket is bound, with the current count, and then at every change, on
 * the calling thread; it must not block. The same port answers HTTP GET for BLOBs offered by URL.
 * One server at a time: VELNOR_FAILED while one runs, VELNOR_IO_ERROR when the port is taken. */
VELNOR_EXPORT velnor_result velnor_server_start(void (*client_count)(int count));
/* The address the next velnor_server_start listens on instead of every interface: a numeric
 * IPv4 or IPv6 address ("127.0.0.1", "::1"); NULL or "" for every interface again (the default).
 * Copied; an address that is not numeric, or not this machine's, makes velnor_server_start fail
 * with VELNOR_IO_ERROR and the reason in the log. */
VELNOR_EXPORT void velnor_set_server_listen_address(const char *address);
/* Makes the blocked velnor_server_start return; its remote clients are disconnected.
 * VELNOR_NOT_RUNNING when no server runs. */
VELNOR_EXPORT velnor_result velnor_server_shutdown(void);

/* Connects a server and blocks until connected or failed. `name` is the Bonjour service name, or
 * NULL for a server given by host and port; `host` is required. On success *entry holds the
 * library's entry and the server's devices arrive as "<device> @ <suffix>" with is_remote set:
 * the suffix is the service name, else the host alone for port 7624, else "host:port".
 * Connecting a suffix that is connected already shares that connection (and its entry); it
 * closes with the last velnor_disconnect_server. A server that goes away has all its devices
 * deleted, and the library connects again (after 1 s, then twice as long each time up to 30 s)
 * until the server is back or the entry is disconnected: velnor_get_server_state and
 * velnor_server_state_handler tell which, and the server's devices come again with it. */
VELNOR_EXPORT velnor_result velnor_connect_server(const char *name, const char *host, int port,
                                                  velnor_server_entry **entry);
/* Disconnects; every device of that server is reported deleted before it returns. The entry
 * stays valid memory (the library never frees entries). */
VELNOR_EXPORT velnor_result velnor_disconnect_server(velnor_server_entry *entry);

/* ---------------------------------------------------------------------------------------------
 * Drivers
 * ------------------------------------------------------------------------------------------- */

/* Loads the driver module "<name>.so" from the library's own folder (or from the folders of
 * VELNOR_MODULE_PATH, colon-separated, searched first) and, with `init`, initialises it: its
 * devices attach and define. `name` is a plain file name (no '/', not starting with '.').
 * VELNOR_ALREADY_LOADED puts the loaded entry into *entry (also for a load of the same module
 * by the same thread while it initialises). VELNOR_UNSUPPORTED_CPU: a file for another
 * processor or word size (ELF header); VELNOR_INCOMPATIBLE_ABI: a module built for another
 * driver interface version; VELNOR_NOT_FOUND: no such file; VELNOR_FAILED: not loadable; each
 * with a log line. Thread-safe and re-entrant. An entry always stands for the same module name. */
VELNOR_EXPORT velnor_result velnor_load_driver(const char *name, bool init, velnor_driver_entry **entry);
/* Shuts the module down (its devices detach) and unloads it. Devices and clients whose callbacks
 * lie in the module and that it left attached are detached first (with a log line). A NULL
 * entry, or one not loaded, changes nothing and returns VELNOR_NOT_FOUND. */
VELNOR_EXPORT velnor_result velnor_remove_driver(velnor_driver_entry *entry);
VELNOR_EXPORT const char *velnor_driver_name(const velnor_driver_entry *entry);

/* Runs an INDI driver executable with INDI XML on its standard input and output, in a free
 * entry of velnor_available_subprocesses. Its devices are local and legacy; what it writes to
 * standard error goes to the log at debug level; the properties of other local devices it asks
 * for (INDI snooping) reach it. A driver that exits, dies or sends what is not INDI XML has its
 * devices deleted and is reported in the log. One that died (a signal, also the SIGKILL for what
 * is not INDI XML, or an exit status other than 0) is started again in the same entry, as
 * indiserver does, after 1 s, 2 s and 4 s: at most 3 restarts in a row, each logged; a run that
 * lasted 60 s or more counts as good, so its death starts the count afresh. When the third
 * restart dies too the library gives the driver up (an error line in the log); that, or an exit
 * with status 0, ends it for good and is told to velnor_subprocess_ended_handler. Its entry stays
 * taken until velnor_kill_subprocess. `path` is absolute, or a bare name looked up in the folders
 * of VELNOR_DRIVERS_PATH and then on PATH. VELNOR_NO_FREE_ENTRY when all ten entries are taken. */
VELNOR_EXPORT velnor_result velnor_start_subprocess(const char *path, velnor_subprocess_entry **entry);
/* Stops the process (SIGTERM, then SIGKILL after 2 s) and its reader, deletes its devices and
 * frees the entry (thread_started goes false); a driver stopped so is never restarted, and a
 * restart that waits is called off. A NULL entry returns VELNOR_NOT_FOUND. */
VELNOR_EXPORT velnor_result velnor_kill_subprocess(velnor_subprocess_entry *entry);

/* The entry point every driver module exports (see VELNOR_DRIVER_MODULE). */
typedef enum {
    VELNOR_DRIVER_INIT = 0,
    VELNOR_DRIVER_SHUTDOWN = 1,
} velnor_driver_action;

#define VELNOR_DRIVER_ABI_VERSION 3

typedef velnor_result (*velnor_driver_main_fn)(velnor_driver_action action, velnor_driver_entry *self);

/* In one source file of a module (C or C++), at file scope:  VELNOR_DRIVER_MODULE(my_main)
 * The two symbols have C linkage (in C++ a declaration inside extern "C" has external linkage
 * even when const) and default visibility, so the library finds them with dlsym. */
#ifdef __cplusplus
#define VELNOR_C_LINKAGE extern "C"
#else
#define VELNOR_C_LINKAGE
#endif
#define VELNOR_DRIVER_MODULE(main_function)                                                                            \
    VELNOR_C_LINKAGE VELNOR_EXPORT const int velnor_driver_abi_version = VELNOR_DRIVER_ABI_VERSION;                    \
    VELNOR_C_LINKAGE VELNOR_EXPORT velnor_result velnor_driver_main(velnor_driver_action action,                       \
                                                                    velnor_driver_entry *self)                         \
    {                                                                                                                  \
        return main_function(action, self);                                                                            \
    }

/* ---------------------------------------------------------------------------------------------
 * Astronomy helpers
 * ------------------------------------------------------------------------------------------- */

/* Local apparent sidereal time in hours [0, 24) at `unix_time` (seconds since 1970 UTC; 0 = now)
 * for `longitude` in degrees east: Greenwich apparent sidereal time (IAU 2006/2000A, counted from
 * the true equinox of date, as the right ascensions of date are) plus the longitude. UT1 is taken
 * equal to UTC. A non-finite time or longitude gives NaN. */
VELNOR_EXPORT double velnor_lst(double unix_time, double longitude);

/* Geometric altitude and azimuth (degrees; azimuth from north through east; no refraction, so
 * `elevation` does not enter) of a position of date (ra hours, dec degrees, the apparent place at
 * that time) at `unix_time` (NULL or 0 = now) for the site (latitude and east longitude in degrees,
 * elevation in metres). Non-finite input, or a declination or latitude beyond +-90, gives NaN in
 * both outputs. Either output pointer may be NULL. */
VELNOR_EXPORT void velnor_radec_to_altaz(double ra, double dec, const double *unix_time, double latitude,
                                         double longitude, double elevation, double *alt, double *az);

/* Raw sample layouts of image buffers: the four bytes of the tag, little-endian. */
typedef enum {
    VELNOR_RAW_MONO8 = 0x31574152,  /* "RAW1" one 8-bit sample */
    VELNOR_RAW_MONO16 = 0x32574152, /* "RAW2" one 16-bit sample */
    VELNOR_RAW_RGB24 = 0x33574152,  /* "RAW3" R, G, B 8-bit */
    VELNOR_RAW_RGBA32 = 0x36424752, /* "RGB6" R, G, B, A 8-bit */
    VELNOR_RAW_ARGB32 = 0x36524742, /* "BGR6" A, R, G, B 8-bit */
    VELNOR_RAW_RGB48 = 0x36574152,  /* "RAW6" R, G, B 16-bit */
} velnor_raw_type;

typedef struct velnor_frame_digest
{
    int algorithm;
    double centroid_x, centroid_y; /* pixels, centre of pixel (i, j) at (i + 0.5, j + 0.5) */
    double snr, flux;
    int width, height;
} velnor_frame_digest;

/* Pixel (i, j) covers [i, i+1) x [j, j+1), rows counted from the top. */
/* Finds the star near (*x, *y) within `radius` pixels and writes its centroid back. 0: found;
 * 1: no star (nothing stands 5 sigma above the background); -1: bad arguments; 2: no flux. */
VELNOR_EXPORT int velnor_selection_frame_digest(velnor_raw_type type, const void *data, double *x, double *y,
                                                int radius, int width, int height, velnor_frame_digest *digest);
/* Measures the star at (x, y): fwhm and hfd in pixels, peak above the background. 0: measured;
 * non-zero: no usable star. */
VELNOR_EXPORT int velnor_selection_psf(velnor_raw_type type, const void *data, double x, double y, int radius,
                                       int width, int height, double *fwhm, double *hfd, double *peak);

#ifdef __cplusplus
}
#endif

#endif /* VELNOR_H */
