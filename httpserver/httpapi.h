/* The entry points of the module corvisk-http.so, the server of the picture's own URLs: a C
 * interface, so that nothing but C types crosses between the program and the module. The server
 * runs its own event loop on a thread of its own; every call here may be made from any other
 * thread, returns at once and never waits for a client. */
#ifndef CORVISK_HTTPSERVER_HTTPAPI_H
#define CORVISK_HTTPSERVER_HTTPAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVISK_HTTP_API_VERSION 1

typedef struct corvisk_http_server corvisk_http_server;

/* A finished JPEG handed to the server. Its bytes are not copied: every client is sent them from
 * where they are, until the server calls release(release_context), once, on any thread, when no
 * client needs them any more (at once when a newer picture replaces it before it was served). */
typedef struct corvisk_http_frame {
  const unsigned char* data;
  size_t size;
  int64_t capture_time_ms; /* when it was taken, milliseconds since the epoch */
  uint64_t sequence;       /* the program's own count, sent along as a part's X-Sequence */
  void (*release)(void* release_context);
  void* release_context;
} corvisk_http_frame;

typedef struct corvisk_http_options {
  int version;        /* CORVISK_HTTP_API_VERSION */
  const char* listen; /* "127.0.0.1:8080", "[::1]:8080", ":8080" (every address); unused with listen_fd */
  int listen_fd;      /* a listening socket handed over (LISTEN_FDS), or -1; the server's once it has started */
  const char* token;  /* HttpToken, or NULL */
  const char* user;   /* HttpUser and HttpPassword, or NULL */
  const char* password;
  const char* certificate_file; /* PEM files: HTTPS on the same port; NULL: HTTP */
  const char* key_file;
  int allow_anonymous;   /* HttpAllowAnonymous: serve an address other than loopback without a login */
  int max_clients;       /* HttpMaxClients: streams at once; 0: the default */
  int stream_fps;        /* HttpStreamFps: the most parts a second a stream client is sent; 0: the default */
  int fresh_ms;          /* a picture older than this (since it was handed in) is no longer fresh; 0: 1000 */
  int snapshot_wait_ms;  /* how long a snapshot waits for a fresh picture; 0: 5000 */
  int request_timeout_ms; /* a connection's time to send a whole request, and to go on reading or writing; 0: 10000 */
  int max_connections;   /* connections at once; 0: 512. Beyond, the oldest idle one is closed */
  /* Called on the server's thread when a client waits for a picture newer than the newest one:
   * once for each picture handed in, and again every second while clients keep waiting. It must
   * return at once; the program answers by handing in a picture soon. May be NULL. */
  void (*want_frame)(void* context);
  void* context;
} corvisk_http_options;

typedef struct corvisk_http_stats {
  uint64_t connections;   /* open now */
  uint64_t streams;       /* stream clients now */
  uint64_t parts_sent;    /* stream parts queued, all clients */
  uint64_t parts_dropped; /* pictures a stream client missed because it had not read the previous part */
  uint64_t snapshots;     /* snapshot replies with a picture */
  uint64_t want_frames;   /* calls of want_frame */
} corvisk_http_stats;

/* Starts the server. 0 and *server set, or -1 with the reason in error (always terminated). */
int corvisk_http_start(const corvisk_http_options* options, corvisk_http_server** server, char* error,
                       size_t error_size);
/* The newest picture: what the snapshot, the page and the stream show. The server owns the frame
 * from here on (see release), also when it fails. */
void corvisk_http_publish_picture(corvisk_http_server* server, const corvisk_http_frame* frame);
/* A frame of the camera's own MJPG stream, passed through as it came, for a run where no step
 * changes the pixels: served as a picture is. */
void corvisk_http_publish_camera_frame(corvisk_http_server* server, const corvisk_http_frame* frame);
/* The texts served as they are: the status line (on the page), the status JSON (/status.json) and
 * the Prometheus text (/metrics). Copied; NULL leaves a text as it was. */
void corvisk_http_set_status(corvisk_http_server* server, const char* status_line, const char* status_json,
                             const char* metrics);
/* Loads the certificate and key again (after SIGHUP): new connections use them, open ones go on
 * with the old. 0, or -1 with the reason in error, and the old ones stay. */
int corvisk_http_reload_certificate(corvisk_http_server* server, const char* certificate_file, const char* key_file,
                                    char* error, size_t error_size);
/* The port listened on (the one chosen for port 0). */
int corvisk_http_port(const corvisk_http_server* server);
void corvisk_http_get_stats(const corvisk_http_server* server, corvisk_http_stats* stats);
/* Ends every stream and connection (within a second), stops the thread and frees the server. */
void corvisk_http_stop(corvisk_http_server* server);

#ifdef __cplusplus
}
#endif

#endif
