/* The C API used from C: open with creation, writes and reads, a buffer
 * too small, batches all or nothing, iteration, verify, digest, and the
 * codes and messages of failures. Usage: capi_test FOLDER (scratch). */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vellorix/vellorix.h>

/* A failed check adds one and the run goes on, so later checks still report; main turns a nonzero
   count into exit status 1. */
static int failures = 0;

/* The do/while (0) makes the macro a single statement that takes its own semicolon, even under an
   if without braces. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* got_ holds the result so that the call runs once, although its code is compared, printed and
   turned into text. */
#define CHECK_CODE(call, want)                                                                        \
    do {                                                                                              \
        int got_ = (call);                                                                            \
        if (got_ != (want)) {                                                                         \
            fprintf(stderr, "%s:%d: %s gave %d (%s), wanted %d\n", __FILE__, __LINE__, #call, got_, \
                    vlx_strerror(got_), (int)(want));                                                 \
            ++failures;                                                                               \
        }                                                                                             \
    } while (0)

/* The steps share one scratch database and build on each other. Record 1/42 comes from the first
   put, 2/1 and 1/7 from the batch; these three are what iteration, verify and digest expect.
   Deleting 1/42 leaves the two that the read-only open counts. A new step that adds or removes a
   record must adjust those numbers. */
int main(int argc, char** argv)
{
    char path[4096];
    vlx_options* opt = NULL;
    vlx_db* db = NULL;
    vlx_batch* batch = NULL;
    vlx_iter* it = NULL;
    char* err = NULL;
    char buf[64];
    size_t size = 0;
    uint32_t n = 0;
    uint64_t count = 0;
    int verdict = -1;
    /* Room for 64 hex digits and the ending zero. */
    char hex[65];
    void* data = NULL;

    if (argc != 2)
        return 2;
    snprintf(path, sizeof path, "%s/c.zud", argv[1]);
    /* A database left by an earlier run would let the first open succeed, which has to fail. The
       result is ignored because the file is usually not there. */
    remove(path);

    CHECK_CODE(vlx_options_new(&opt), VLX_OK);
    /* Missing and not to be created: errno 2, with a message, no handle. */
    CHECK_CODE(vlx_db_open(path, opt, &db, &err), VLX_FILE_ERROR_BASE + 2);
    CHECK(db == NULL);
    /* The message must name the path. It belongs to the caller, who releases it with vlx_free. */
    CHECK(err != NULL && strstr(err, path) != NULL);
    vlx_free(err);
    /* The refused value must leave opt usable, since the opens below go on with it. */
    CHECK_CODE(vlx_options_set_sync(opt, 7), VLX_ERR_INVALID_ARGUMENT);
    CHECK_CODE(vlx_options_set_create_if_missing(opt, 1), VLX_OK);
    /* Passing NULL for the message is allowed; the code alone then tells the outcome. */
    CHECK_CODE(vlx_db_open(path, opt, &db, NULL), VLX_OK);
    CHECK(db != NULL && vlx_db_was_created(db) && !vlx_db_was_repaired(db));
    /* Without a handle the remaining steps have nothing to work on. */
    if (!db)
        return 1;

    /* Writes and reads. */
    CHECK_CODE(vlx_put(db, 1, 42, "hello, world", 12, 1), VLX_OK);
    CHECK_CODE(vlx_put(db, 0, 0, "x", 1, 0), VLX_ERR_INVALID_ARGUMENT);
    /* The refused put leaves its message on the handle; the vlx_size that succeeds next must clear
       it, as the comparison with an empty string checks. */
    CHECK(strlen(vlx_db_errmsg(db)) > 0);
    CHECK_CODE(vlx_size(db, 1, 42, &n), VLX_OK);
    CHECK(n == 12);
    CHECK(strcmp(vlx_db_errmsg(db), "") == 0);
    CHECK(vlx_contains(db, 1, 42) == 1 && vlx_contains(db, 1, 43) == 0);
    /* Five bytes cannot hold the record, yet size must still report all 12 so that a caller can
       provide a large enough buffer. */
    CHECK_CODE(vlx_get(db, 1, 42, buf, 5, &size), VLX_ERR_BUFFER_TOO_SMALL);
    CHECK(size == 12);
    CHECK_CODE(vlx_get(db, 1, 42, buf, sizeof buf, &size), VLX_OK);
    CHECK(size == 12 && memcmp(buf, "hello, world", 12) == 0);
    /* Starting at byte 7 of 12, only 5 bytes remain of the 100 asked for. That is a success with a
       smaller size, not an error. */
    CHECK_CODE(vlx_get_range(db, 1, 42, 7, buf, 100, &size), VLX_OK);
    CHECK(size == 5 && memcmp(buf, "world", 5) == 0);
    CHECK_CODE(vlx_get_alloc(db, 1, 42, &data, &size), VLX_OK);
    CHECK(size == 12 && data && memcmp(data, "hello, world", 12) == 0);
    vlx_free(data);
    CHECK_CODE(vlx_get(db, 1, 43, buf, sizeof buf, &size), VLX_ERR_NO_RECORD);
    CHECK(strstr(vlx_db_errmsg(db), "1/43") != NULL);
    /* The texts are compared word for word, so rewording one in the library means changing it here
       too. */
    CHECK(strcmp(vlx_strerror(VLX_ERR_NO_RECORD), "no such record") == 0);
    CHECK(strcmp(vlx_strerror(VLX_OK), "success") == 0);
    CHECK(strcmp(vlx_strerror(VLX_ERR_IN_USE), "the database is in use by another program") == 0);
    CHECK(strcmp(vlx_strerror(VLX_ERR_OTHER_PROCESS),
                 "this handle was opened by another process; open the database again in this one") == 0);

    /* A batch: the failing delete keeps the put out; then the same puts
     * without it go in. */
    CHECK_CODE(vlx_batch_new(&batch), VLX_OK);
    CHECK_CODE(vlx_batch_put(batch, 2, 1, "two", 3), VLX_OK);
    CHECK_CODE(vlx_batch_delete(batch, 9, 9), VLX_OK);
    CHECK_CODE(vlx_batch_write(db, batch, 0), VLX_ERR_NO_RECORD);
    CHECK(vlx_contains(db, 2, 1) == 0);
    /* Without the clear, the batch would still hold the delete of 9/9 and the next write would
       fail again. */
    CHECK_CODE(vlx_batch_clear(batch), VLX_OK);
    CHECK_CODE(vlx_batch_put(batch, 2, 1, "two", 3), VLX_OK);
    /* An empty value makes a real record, which counts as one of the three below. */
    CHECK_CODE(vlx_batch_put(batch, 1, 7, "", 0), VLX_OK);
    CHECK_CODE(vlx_batch_write(db, batch, 1), VLX_OK);
    vlx_batch_free(batch);
    CHECK_CODE(vlx_count(db, 0, &count), VLX_OK);
    CHECK(count == 3);

    /* Selector order. */
    {
        /* Ordered by the first number, then the second: 1/7 was written after 1/42 but comes
           before it. */
        const uint32_t want[3][2] = {{1, 7}, {1, 42}, {2, 1}};
        int i = 0;
        uint16_t cls = 0;
        uint32_t oid = 0;
        CHECK_CODE(vlx_iter_new(db, VLX_ORDER_SELECTOR, &it), VLX_OK);
        /* Testing it first ends the loop at once when the iterator could not be made; the check of
           i below then reports it. */
        for (; it && vlx_iter_valid(it); vlx_iter_next(it), ++i) {
            CHECK_CODE(vlx_iter_key(it, &cls, &oid, &n), VLX_OK);
            CHECK(i < 3 && cls == want[i][0] && oid == want[i][1]);
            CHECK_CODE(vlx_iter_value(it, buf, sizeof buf, &size), VLX_OK);
            /* The size given with the key must match the value's own size; for 1/7 both are 0. */
            CHECK(size == n);
        }
        CHECK(i == 3);
        /* The iterator now stands past the last record, where asking for a key must be refused. */
        CHECK_CODE(vlx_iter_key(it, &cls, &oid, &n), VLX_ERR_INVALID_ARGUMENT);
        vlx_iter_free(it);
    }

    /* Verify and digest. */
    {
        char* findings = NULL;
        uint32_t records = 0;
        CHECK_CODE(vlx_db_verify(db, 0, &verdict, &records, &findings), VLX_OK);
        CHECK(verdict == VLX_VERDICT_OK && records == 3);
        /* With nothing to report, the findings are an empty string and not NULL, and still have to
           be freed. */
        CHECK(findings != NULL && findings[0] == '\0');
        vlx_free(findings);
    }
    CHECK_CODE(vlx_db_digest(db, hex, sizeof hex, &count), VLX_OK);
    CHECK(strlen(hex) == 64 && count == 3);
    /* Ten bytes cannot hold the 64 digits, so the call must refuse rather than cut the digest
       short. */
    CHECK_CODE(vlx_db_digest(db, hex, 10, &count), VLX_ERR_INVALID_ARGUMENT);

    CHECK_CODE(vlx_delete(db, 1, 42, 0), VLX_OK);
    /* The second delete fails because the first one took effect. */
    CHECK_CODE(vlx_delete(db, 1, 42, 0), VLX_ERR_NO_RECORD);
    CHECK_CODE(vlx_db_close(db), VLX_OK);

    /* Read-only, and a second open that must not replace the file. */
    CHECK_CODE(vlx_options_set_error_if_exists(opt, 1), VLX_OK);
    /* Creation is still switched on from above, but the file exists, so the open must fail. The
       count of 2 further down shows that its records survived. */
    CHECK_CODE(vlx_db_open(path, opt, &db, NULL), VLX_ERR_INVALID_ARGUMENT);
    CHECK_CODE(vlx_options_set_error_if_exists(opt, 0), VLX_OK);
    CHECK_CODE(vlx_options_set_create_if_missing(opt, 0), VLX_OK);
    CHECK_CODE(vlx_options_set_read_only(opt, 1), VLX_OK);
    CHECK_CODE(vlx_db_open(path, opt, &db, NULL), VLX_OK);
    /* The refused put must leave no trace: the count stays at three records less the deleted 1/42. */
    CHECK_CODE(vlx_put(db, 3, 3, "x", 1, 0), VLX_ERR_READ_ONLY);
    CHECK_CODE(vlx_count(db, 0, &count), VLX_OK);
    CHECK(count == 2);
    CHECK_CODE(vlx_db_close(db), VLX_OK);
    vlx_options_free(opt);

    /* A FIFO named like a database is refused at once, read-only or not, and
     * left as it is; an open that waited on it would hang here (the alarm
     * ends the run then). */
    {
        char fifo[4200];
        struct stat st;
        snprintf(fifo, sizeof fifo, "%s/fifo.zud", argv[1]);
        remove(fifo);
        CHECK(mkfifo(fifo, 0644) == 0);
        alarm(20);
        CHECK_CODE(vlx_options_new(&opt), VLX_OK);
        CHECK_CODE(vlx_options_set_read_only(opt, 1), VLX_OK);
        /* A plain read-only open of a FIFO blocks until a writer appears, which is the wait the
           alarm would cut off. */
        CHECK_CODE(vlx_db_open(fifo, opt, &db, NULL), VLX_ERR_BAD_ID);
        /* db still held the handle closed above, so this also checks that a failed open sets it to
           NULL. */
        CHECK(db == NULL);
        CHECK_CODE(vlx_options_set_read_only(opt, 0), VLX_OK);
        CHECK_CODE(vlx_db_open(fifo, opt, &db, NULL), VLX_ERR_BAD_ID);
        CHECK(db == NULL);
        vlx_options_free(opt);
        alarm(0);
        /* Shows that the open with write access did not put a regular file in the FIFO's place. */
        CHECK(stat(fifo, &st) == 0 && S_ISFIFO(st.st_mode));
        remove(fifo);
    }

    /* NULL handles are refused, never dereferenced. */
    CHECK_CODE(vlx_put(NULL, 1, 1, "x", 1, 0), VLX_ERR_INVALID_ARGUMENT);
    /* Closing NULL succeeds, much like free(NULL), and its message is an empty string that can go
       straight to strcmp. */
    CHECK_CODE(vlx_db_close(NULL), VLX_OK);
    CHECK(strcmp(vlx_db_errmsg(NULL), "") == 0);

    remove(path);
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
