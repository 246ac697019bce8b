#!/usr/bin/python3
"""boto3, an S3 client independent of the program's, for the tests: reads objects back.

Usage (each with --endpoint URL --region R --access-key A --secret-key S):
  s3client.py get   --bucket B --key K --out FILE
  s3client.py list  --bucket B
  s3client.py watch --bucket B --key K --out FILE [--max-seconds S] [--max-gets N]

get writes the object's bytes to FILE and prints "status N", "content-type T", "etag E" and
"size N" lines, or "status N" and "error CODE" when S3 refused. list prints one key a line.

watch GETs the object over and over, as a reader beside an uploader would, until its standard input
closes (or --max-seconds pass, or --max-gets were made), and writes one line per GET to FILE:
"<status> <size> <sha256 of the bytes> <etag>" ("-" for what a failed GET has not). It prints
"READY 0" once the first GET has been answered, so that the test's writes come while it reads.
"""
import argparse
import hashlib
import os
import select
import sys
import time

import boto3
import botocore.config
import botocore.exceptions

import serverprocess


def client(args):
    # Only what the command line says: no proxy, no profile or credentials file of the user's.
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    os.environ["AWS_CONFIG_FILE"] = os.devnull
    os.environ["AWS_SHARED_CREDENTIALS_FILE"] = os.devnull
    config = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                    connect_timeout=10, read_timeout=30)
    return boto3.client("s3", endpoint_url=args.endpoint, region_name=args.region, config=config,
                        aws_access_key_id=args.access_key, aws_secret_access_key=args.secret_key)


def get(s3, bucket, key):
    """(status, bytes, content type, etag, error code) of one GET."""
    try:
        answer = s3.get_object(Bucket=bucket, Key=key)
        body = answer["Body"].read()
        return 200, body, answer.get("ContentType", ""), answer.get("ETag", ""), ""
    except botocore.exceptions.ClientError as e:
        status = e.response.get("ResponseMetadata", {}).get("HTTPStatusCode", 0)
        return status, b"", "", "", e.response.get("Error", {}).get("Code", "")


def command_get(args):
    status, body, content_type, etag, error = get(client(args), args.bucket, args.key)
    print("status %d" % status)
    if error or status != 200:
        print("error %s" % (error or "unknown"))
        return 0
    with open(args.out, "wb") as f:
        f.write(body)
    print("content-type %s" % content_type)
    print("etag %s" % etag)
    print("size %d" % len(body))
    return 0


def command_list(args):
    s3 = client(args)
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=args.bucket):
        for item in page.get("Contents", []):
            print(item["Key"])
    return 0


def command_watch(args):
    s3 = client(args)
    deadline = time.monotonic() + args.max_seconds
    # Each line written as it comes, so that the reads so far are there however this ends.
    with open(args.out, "w") as out:
        for count in range(args.max_gets):
            status, body, _, etag, error = get(s3, args.bucket, args.key)
            digest = hashlib.sha256(body).hexdigest() if status == 200 else "-"
            out.write("%d %d %s %s\n" % (status, len(body), digest, etag or error or "-"))
            out.flush()
            if count == 0:
                serverprocess.announce_ready(0)
            ready, _, _ = select.select([sys.stdin], [], [], 0)
            if (ready and not os.read(sys.stdin.fileno(), 4096)) or time.monotonic() > deadline:
                break
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["get", "list", "watch"])
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--region", default="us-east-1")
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--bucket", required=True)
    parser.add_argument("--key", default="")
    parser.add_argument("--out", default="")
    parser.add_argument("--max-seconds", type=float, default=60)
    parser.add_argument("--max-gets", type=int, default=100000)
    args = parser.parse_args()
    return {"get": command_get, "list": command_list, "watch": command_watch}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
