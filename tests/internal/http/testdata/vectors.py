#!/usr/bin/env python3
# Computes the signing vectors in vectors.json with nothing but the standard
# library, apart from the C++ signer: python3 vectors.py > vectors.json
import hashlib, hmac, json

AK = "0123456789abcdef01234567"
SK = "0123456789abcdef" * 4
EXPIRES = 1700000000

def vector(method, path, params, content_type, body):
    digest = hashlib.md5(body.encode()).hexdigest() if method in ("POST", "PUT") else ""
    param_text = "".join(k + params[k] for k in sorted(params))
    text = "\n".join([method, path, param_text, content_type, digest, str(EXPIRES), AK])
    sig = hmac.new(SK.encode(), text.encode(), hashlib.sha1).hexdigest()
    return {"method": method, "path": path, "params": params, "content_type": content_type,
            "body": body, "text": text, "signature": sig}

print(json.dumps({"access_key": AK, "secret_key": SK, "expires": EXPIRES, "vectors": [
    vector("POST", "/cmdb_resource/object/CUSTOMER/instance/_search", {}, "application/json",
           '{"page":1,"page_size":1,"query":{"ORG":"1234"},"fields":{"InstanceId":true}}'),
    vector("GET", "/x", {"a": "1", "b": "2"}, "", ""),
    vector("GET", "/with-body", {}, "application/json", '{"a":1}'),
    vector("PUT", "/cmdb_resource/object/ORGPOOL/instance/abc", {"z": "last", "a b": "c&d"}, "", ""),
]}, indent=1))
