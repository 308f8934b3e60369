"""save_s3 against a real S3 endpoint on loopback (moto). GDAL reads its AWS
settings from the environment when /vsis3/ is first used, so each upload runs
in a fresh interpreter with that environment."""
import http.client
import http.server
import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse

import boto3
import numpy as np
import pytest

import gridvane

from conftest import (cannot_open_missing, interrupted_run, read_bands, s3_environment,
                      tls_store_environment, write_geotiff)

UPLOAD_ADVICE = ". Ensure the path starts with /vsis3/ and AWS credentials are valid."
SECRET_LOOKING_KEY_ID = "AKIAGRIDVANETESTKEY1"

UPLOAD_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    from osgeo import gdal
    import gridvane
    source, expression, destination, readback = sys.argv[1:5]
    report = {}
    try:
        gridvane.open(source).algebra(expression).save_s3(destination)
    except RuntimeError as error:
        report["error"] = str(error)
    else:
        dataset = gdal.Open(destination)
        band = dataset.GetRasterBand(1)
        np.save(readback, band.ReadAsArray())
        report["geotransform"] = list(dataset.GetGeoTransform())
        report["block"] = band.GetBlockSize()
        report["structure"] = dataset.GetMetadata("IMAGE_STRUCTURE")
        report["type"] = gdal.GetDataTypeName(band.DataType)
    print(json.dumps(report))
""")


def run_upload(environment, source, expression, destination, readback, tmpdir):
    env = dict(os.environ)
    env.update(environment)
    env.update({"CPL_TMPDIR": str(tmpdir), "GDAL_HTTP_TIMEOUT": "10",
                "GDAL_HTTP_MAX_RETRY": "0"})
    completed = subprocess.run(
        [sys.executable, "-c", UPLOAD_SCRIPT, source, expression, destination, str(readback)],
        env=env, capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout.strip().splitlines()[-1])


@pytest.fixture
def bucket(moto_endpoint):
    name = "gridvane-test"
    client = boto3.client("s3", endpoint_url=f"http://{moto_endpoint}", region_name="us-east-1",
                          aws_access_key_id="testing", aws_secret_access_key="testing")
    try:
        client.create_bucket(Bucket=name)
    except client.exceptions.BucketAlreadyOwnedByYou:
        pass
    return client, name


def test_save_s3_uploads_a_geotiff_that_gdal_reads_back(source_tif, bucket, moto_endpoint,
                                                       tmp_path):
    client, name = bucket
    spool = tmp_path / "spool"
    spool.mkdir()
    readback = tmp_path / "readback.npy"
    report = run_upload(s3_environment(moto_endpoint), source_tif, "(B3 - B1) / (B3 + B1)",
                        f"/vsis3/{name}/results/ndvi.tif", readback, spool)
    assert "error" not in report, report
    bands = read_bands(source_tif)
    np.testing.assert_allclose(np.load(readback), (bands[2] - bands[0]) / (bands[2] + bands[0]),
                               rtol=2e-6, atol=2e-6)
    assert report["type"] == "Float32"
    assert report["block"] == [512, 512]
    assert report["structure"]["COMPRESSION"] == "DEFLATE"
    assert report["structure"]["PREDICTOR"] == "3"
    keys = [item["Key"] for item in client.list_objects_v2(Bucket=name)["Contents"]]
    assert "results/ndvi.tif" in keys
    assert list(spool.iterdir()) == []  # the temporary GeoTIFF is gone


def test_save_s3_to_an_unreachable_endpoint_fails_and_cleans_up(source_tif, tmp_path):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed_port = probe.getsockname()[1]
    spool = tmp_path / "spool"
    spool.mkdir()
    report = run_upload(s3_environment(f"127.0.0.1:{closed_port}"), source_tif, "B1",
                        "/vsis3/nowhere/out.tif", tmp_path / "unused.npy", spool)
    # The transport error as libcurl words it follows the fixed text.
    assert report["error"].startswith("S3 upload failed: Failed to connect to 127.0.0.1 port "
                                      f"{closed_port}"), report
    assert report["error"].endswith(UPLOAD_ADVICE), report
    assert list(spool.iterdir()) == []


def test_save_s3_to_a_missing_bucket_names_the_cause(source_tif, moto_endpoint, tmp_path):
    spool = tmp_path / "spool"
    spool.mkdir()
    environment = dict(s3_environment(moto_endpoint), AWS_ACCESS_KEY_ID=SECRET_LOOKING_KEY_ID)
    report = run_upload(environment, source_tif, "B1", "/vsis3/no-such-bucket/out.tif",
                        tmp_path / "unused.npy", spool)
    assert report == {"error": "S3 upload failed: NoSuchBucket: The specified bucket does not "
                               "exist" + UPLOAD_ADVICE}
    assert list(spool.iterdir()) == []


def test_save_s3_without_an_object_key_is_refused_before_it_runs(source_tif, tmp_path):
    spool = tmp_path / "spool"
    spool.mkdir()
    report = run_upload({}, str(tmp_path / "absent.tif"), "B1", "/vsis3/gridvane-test/",
                        tmp_path / "unused.npy", spool)
    assert report == {"error": "S3 upload failed: no object key in /vsis3/gridvane-test/" +
                               UPLOAD_ADVICE}


def test_save_s3_refuses_what_to_memory_refuses_before_any_file_exists(source_tif, tmp_path):
    spool = tmp_path / "spool"
    spool.mkdir()
    report = run_upload({}, str(tmp_path / "absent.tif"), "B1", "/vsis3/nowhere/out.tif",
                        tmp_path / "unused.npy", spool)
    assert report == {"error": cannot_open_missing(tmp_path / "absent.tif")}
    assert list(spool.iterdir()) == []


INTERRUPTED_UPLOAD_SCRIPT = textwrap.dedent("""
    import sys
    import gridvane
    source, destination = sys.argv[1:3]
    try:
        gridvane.open(source).algebra("B1 * 2").save_s3(destination)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


# Settings that must not turn an interrupted upload into an object: a proxy
# bypass naming the store among them.
PROXY_SETTINGS = {
    "none": {},
    "NO_PROXY names the store": {"NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"},
    "no proxy for any host": {"NO_PROXY": "*", "no_proxy": "*"},
}


@pytest.mark.parametrize("settings", list(PROXY_SETTINGS))
def test_an_interrupted_upload_completes_no_object(bucket, moto_endpoint, tmp_path, settings):
    client, name = bucket
    key = f"interrupted/{settings.replace(' ', '-')}.tif"
    client.put_object(Bucket=name, Key=key, Body=b"an object that was there first")
    # Some 36 MB of output that does not compress: several parts.
    source = write_geotiff(tmp_path / "noise.tif", np.random.default_rng(3).random(
        (1, 3000, 3000), dtype=np.float32))
    env = dict(os.environ)
    env.update(s3_environment(moto_endpoint))
    env.update({"CPL_TMPDIR": str(tmp_path), "VSIS3_CHUNK_SIZE": "5", "GDAL_HTTP_MAX_RETRY": "0"})
    env.update(PROXY_SETTINGS[settings])

    def upload_begun(process):  # its first part is on the server
        deadline = time.time() + 60
        while not any(upload["Key"] == key for upload in
                      client.list_multipart_uploads(Bucket=name).get("Uploads", [])):
            assert process.poll() is None and time.time() < deadline, "the upload never began"
            time.sleep(0.01)

    _, stdout, stderr = interrupted_run(
        [sys.executable, "-c", INTERRUPTED_UPLOAD_SCRIPT, source, f"/vsis3/{name}/{key}"], env,
        upload_begun)
    assert stdout.splitlines() == ["interrupted"], stderr
    assert not [upload for upload in client.list_multipart_uploads(Bucket=name).get("Uploads", [])
                if upload["Key"] == key], "the upload was left open"
    assert client.get_object(Bucket=name, Key=key)["Body"].read() == \
        b"an object that was there first"
    assert os.listdir(tmp_path) == ["noise.tif"], "the temporary GeoTIFF was left behind"


class Interposer:
    """An HTTP server on loopback that passes every request on to `target`
    (moto) and its reply back, recording (method, query) of each. `hold`
    picks at most one request: hold(method, query, body) gives "request" to
    keep that request back, or "reply" to keep its reply back, until
    release(); `answer` may reply itself: answer(method, query) gives
    (status, body) or None."""

    def __init__(self, target, hold=lambda *request: None, answer=lambda *request: None):
        self.target, self.hold, self.answer = target, hold, answer
        self.requests = []
        self.chosen, self.held, self.released = (threading.Event(), threading.Event(),
                                                 threading.Event())
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def forward(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query,
                                              keep_blank_values=True)
                owner.requests.append((self.command, sorted(query)))
                status, reply, headers = owner.pass_on(self, body, query)
                try:
                    self.send_response(status)
                    for name, value in headers:
                        if name.lower() not in ("content-length", "transfer-encoding",
                                                "connection", "date", "server"):
                            self.send_header(name, value)
                    self.send_header("Content-Length", str(len(reply)))
                    self.end_headers()
                    self.wfile.write(reply)
                except OSError:
                    pass  # the client went away while its reply was held

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.endpoint = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def pass_on(self, handler, body, query):
        answered = self.answer(handler.command, query)
        if answered:
            return answered[0], answered[1], [("Content-Type", "application/xml")]
        rule = None if self.chosen.is_set() else self.hold(handler.command, query, body)
        if rule:
            self.chosen.set()
        if rule == "request":
            self.held.set()
            self.released.wait(60)
        connection = http.client.HTTPConnection(self.target, timeout=60)
        headers = {k: v for k, v in handler.headers.items() if k.lower() != "connection"}
        connection.request(handler.command, handler.path, body, headers)
        response = connection.getresponse()
        reply = response.read()
        connection.close()
        if rule == "reply":  # only once the store has answered
            self.held.set()
            self.released.wait(60)
        return response.status, reply, response.getheaders()

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


def part_number(query):
    return int(query["partNumber"][0]) if "partNumber" in query else None


# What the interposer keeps back while Ctrl-C arrives, and whether the upload
# may complete. Parts are 5 MiB or more, so a 2000 x 2000 noise output (some
# 15 MB) takes two or more; its last part is shorter than the first.
first_part_length = {}


def hold_first_part_reply(method, query, body):
    if part_number(query) == 1:
        return "reply"


def hold_last_part_reply(method, query, body):
    if part_number(query) == 1:
        first_part_length["bytes"] = len(body)
    elif part_number(query) and len(body) < first_part_length.get("bytes", 0):
        return "reply"


def hold_completion(method, query, body):
    if method == "POST" and "uploadId" in query:
        return "request"


INTERRUPT_POINTS = {
    "between parts": (hold_first_part_reply, False),
    "during the last part": (hold_last_part_reply, False),
    "during the completion": (hold_completion, True),
}


@pytest.mark.parametrize("point", list(INTERRUPT_POINTS))
def test_ctrl_c_completes_the_object_only_once_its_completion_is_sent(bucket, moto_endpoint,
                                                                     tmp_path, point):
    client, name = bucket
    hold, completes = INTERRUPT_POINTS[point]
    key = f"points/{point.replace(' ', '-')}.tif"
    earlier = b"an object that was there first"
    client.put_object(Bucket=name, Key=key, Body=earlier)
    values = np.random.default_rng(4).random((1, 2000, 2000), dtype=np.float32)
    source = write_geotiff(tmp_path / "noise.tif", values)
    first_part_length.clear()
    interposer = Interposer(moto_endpoint, hold=hold)
    env = dict(os.environ, **s3_environment(interposer.endpoint), CPL_TMPDIR=str(tmp_path),
               VSIS3_CHUNK_SIZE="5", GDAL_HTTP_MAX_RETRY="0")

    def held(process):
        while not interposer.held.wait(0.05):
            assert process.poll() is None, "the upload ended before the chosen request"

    def release_after_the_signal(process):
        held(process)
        # A call that may not stop gets its request or reply once the signal
        # has surely arrived; one that stops abandons what is held.
        if completes:
            threading.Timer(1.0, interposer.release).start()

    try:
        _, stdout, stderr = interrupted_run(
            [sys.executable, "-c", INTERRUPTED_UPLOAD_SCRIPT, source, f"/vsis3/{name}/{key}"],
            env, release_after_the_signal)
    finally:
        interposer.close()
    assert not [upload for upload in client.list_multipart_uploads(Bucket=name).get("Uploads", [])
                if upload["Key"] == key], "the upload was left open"
    stored = client.get_object(Bucket=name, Key=key)["Body"].read()
    if completes:
        readback = tmp_path / "readback.tif"
        readback.write_bytes(stored)
        np.testing.assert_array_equal(read_bands(readback)[0], values[0] * 2)
    else:
        assert stdout.splitlines() == ["interrupted"], stderr
        assert stored == earlier, "an interrupted upload replaced the object"
    assert sorted(os.listdir(tmp_path)) == sorted(["noise.tif"] + (["readback.tif"] if completes
                                                                   else []))


ECHOED_TOKEN = "FwoGZXIvYXdzEGRIDVANESESSIONTOKEN"
ECHOED_REPLY = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
                f"<Message>Access denied for {SECRET_LOOKING_KEY_ID} with token {ECHOED_TOKEN}"
                "</Message></Error>").encode()


def test_an_upload_refusal_names_the_cause_without_the_credentials(source_tif, tmp_path):
    # A store whose refusal of every write echoes the key id and the token.
    interposer = Interposer("127.0.0.1:1", answer=lambda method, query: (403, ECHOED_REPLY))
    spool = tmp_path / "spool"
    spool.mkdir()
    environment = dict(s3_environment(interposer.endpoint), AWS_ACCESS_KEY_ID=SECRET_LOOKING_KEY_ID,
                       AWS_SESSION_TOKEN=ECHOED_TOKEN)
    try:
        report = run_upload(environment, source_tif, "B1", "/vsis3/gridvane-test/refused.tif",
                            tmp_path / "unused.npy", spool)
    finally:
        interposer.close()
    assert report["error"].startswith("S3 upload failed: AccessDenied: Access denied for "), report
    assert report["error"].endswith(UPLOAD_ADVICE), report
    assert SECRET_LOOKING_KEY_ID not in report["error"], report
    assert ECHOED_TOKEN not in report["error"], report
    assert list(spool.iterdir()) == []


FULL_SPOOL_SCRIPT = textwrap.dedent("""
    import resource, signal, sys
    import gridvane
    source, destination, file_limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not a signal
    resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
    try:
        gridvane.open(source).algebra("B1").save_s3(destination)
        print("finished")
    except RuntimeError as error:
        print(error)
""")


def test_a_failed_temporary_write_names_the_destination(bucket, moto_endpoint, tmp_path):
    client, name = bucket
    source = write_geotiff(tmp_path / "noise.tif", np.random.default_rng(5).random(
        (1, 1500, 1500), dtype=np.float32))
    spool = tmp_path / "spool"
    spool.mkdir()
    destination = f"/vsis3/{name}/full-spool.tif"
    env = dict(os.environ, **s3_environment(moto_endpoint), CPL_TMPDIR=str(spool))
    done = subprocess.run([sys.executable, "-c", FULL_SPOOL_SCRIPT, source, destination,
                           str(1 << 20)], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    message = done.stdout.strip()
    assert message.startswith(f"Write failed: {destination}: "), message
    assert "File too large" in message, message
    assert str(spool) not in message, message
    assert list(spool.iterdir()) == []
    assert "full-spool.tif" not in [item["Key"] for item in
                                    client.list_objects(Bucket=name).get("Contents", [])]


@pytest.mark.parametrize("session", [False, True], ids=["user keys", "session keys"])
def test_an_upload_to_a_store_that_checks_signatures_reads_back(tls_store, monkeypatch, tmp_path,
                                                                session):
    for name, value in tls_store_environment(tls_store, session=session).items():
        monkeypatch.setenv(name, value)
    if not session:
        monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    monkeypatch.setenv("CPL_TMPDIR", str(tmp_path))
    # Two parts, under a key with characters that are encoded when signed.
    values = np.random.default_rng(6).random((1, 2000, 2000), dtype=np.float32)
    source = write_geotiff(tmp_path / "noise.tif", values)
    key = f"signed uploads/{'session' if session else 'user'} a+b=c.tif"
    gridvane.open(source).algebra("B1 + 1").save_s3(f"/vsis3/{tls_store['bucket']}/{key}")
    prefix = "session_" if session else ""
    client = boto3.client("s3", endpoint_url=f"https://{tls_store['endpoint']}",
                          region_name="us-east-1", verify=tls_store["ca"],
                          aws_access_key_id=tls_store[prefix + "access_key"],
                          aws_secret_access_key=tls_store[prefix + "secret_key"],
                          aws_session_token=tls_store["session_token"] if session else None)
    stored = client.get_object(Bucket=tls_store["bucket"], Key=key)
    assert stored["ContentLength"] > 8 << 20
    readback = tmp_path / "readback.tif"
    readback.write_bytes(stored["Body"].read())
    np.testing.assert_array_equal(read_bands(readback)[0], values[0] + 1)
    assert sorted(os.listdir(tmp_path)) == ["noise.tif", "readback.tif"]


INTERNAL_ERROR = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>InternalError</Code>'
                  b'<Message>We encountered an internal error. Please try again.</Message></Error>')

# A store that refuses one request of the upload: what it answers instead.
REFUSALS = {
    "a part refused": lambda method, query: (
        (500, INTERNAL_ERROR) if part_number(query) == 2 else None),
    "a completion that fails after its 200 status": lambda method, query: (
        (200, INTERNAL_ERROR) if method == "POST" and "uploadId" in query else None),
}


@pytest.mark.parametrize("refusal", list(REFUSALS))
def test_a_refused_upload_is_abandoned_and_names_the_cause(bucket, moto_endpoint, tmp_path,
                                                           refusal):
    client, name = bucket
    key = f"refused/{refusal.replace(' ', '-')}.tif"
    earlier = b"an object that was there first"
    client.put_object(Bucket=name, Key=key, Body=earlier)
    source = write_geotiff(tmp_path / "noise.tif", np.random.default_rng(7).random(
        (1, 2000, 2000), dtype=np.float32))
    spool = tmp_path / "spool"
    spool.mkdir()
    interposer = Interposer(moto_endpoint, answer=REFUSALS[refusal])
    try:
        report = run_upload(dict(s3_environment(interposer.endpoint), VSIS3_CHUNK_SIZE="5"),
                            source, "B1", f"/vsis3/{name}/{key}", tmp_path / "unused.npy", spool)
    finally:
        interposer.close()
    # The cause's own full stop is the advice's.
    assert report == {"error": "S3 upload failed: InternalError: We encountered an internal "
                               "error. Please try again" + UPLOAD_ADVICE}
    assert ("DELETE", ["uploadId"]) in interposer.requests, "the upload was not aborted"
    assert not [upload for upload in client.list_multipart_uploads(Bucket=name).get("Uploads", [])
                if upload["Key"] == key], "the upload was left open"
    assert client.get_object(Bucket=name, Key=key)["Body"].read() == earlier
    assert list(spool.iterdir()) == []
