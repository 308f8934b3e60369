"""save_s3 against a real S3 endpoint on loopback (moto). GDAL reads its AWS
settings from the environment when /vsis3/ is first used, so each upload runs
in a fresh interpreter with that environment."""
import json
import os
import socket
import subprocess
import sys
import textwrap
import time

import boto3
import numpy as np
import pytest

from conftest import (cannot_open_missing, interrupted_run, read_bands, s3_environment,
                      write_geotiff)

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


def test_an_interrupted_upload_completes_no_object(bucket, moto_endpoint, tmp_path):
    client, name = bucket
    key = "interrupted.tif"
    # Some 36 MB of output that does not compress: several 5 MB parts.
    source = write_geotiff(tmp_path / "noise.tif", np.random.default_rng(3).random(
        (1, 3000, 3000), dtype=np.float32))
    env = dict(os.environ)
    env.update(s3_environment(moto_endpoint))
    env.update({"CPL_TMPDIR": str(tmp_path), "VSIS3_CHUNK_SIZE": "5", "GDAL_HTTP_MAX_RETRY": "0"})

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
    assert key not in [item["Key"] for item in
                       client.list_objects(Bucket=name).get("Contents", [])]
    assert os.listdir(tmp_path) == ["noise.tif"], "the temporary GeoTIFF was left behind"
