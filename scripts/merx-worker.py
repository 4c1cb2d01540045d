#!/usr/bin/env python3
"""Remote worker script: prepares a host and deploys component packages on it.

Started by the service over SSH as "<path> -c <verb> ...". Its directory lies in
the remote work directory (remote_merx_dir), which also holds tools/, the init
bundle deploy_init/ and the package groups <group>/<name>/<name>.tar.gz.
Reports go back to the service over HTTP (--server ip:port).

A deployed package's version is the one its group's deps.yaml gives it: the
service delivers that file beside the group's package directories.

Failure switches for tests, in /etc/merx-test: "init" fails init,
"fail-<component>" fails that component's deploy_one with the file's text.
"""
import argparse
import fcntl
import json
import os
import shutil
import sys
import tarfile
import time
import urllib.request

try:
    import yaml
except ImportError:  # only needed for YAML files; JSON ones are read without it
    yaml = None

HOME = "/usr/local/vantrel"
MERX_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SWITCHES = "/etc/merx-test"
CALLS_LOG = os.path.join(HOME, ".merx-calls.log")
INSTALLED = os.path.join(HOME, ".merx-installed.json")
PACKAGE_OF = {"python": "python_linux", "console": "console-private"}


def red(text):
    print("\033[31m%s\033[0m" % text, flush=True)


def switch(name):
    path = os.path.join(SWITCHES, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read().strip() or name


def read_json_or_yaml(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        return json.loads(text)
    except ValueError:
        if yaml is None:
            raise RuntimeError("%s 不是 JSON, 读取 YAML 需要 Python 模块 yaml (PyYAML)" % path)
        return yaml.safe_load(text)


def read_yaml_text(path):
    """A YAML file with every scalar as the text written (a version written
    1.10 stays "1.10")."""
    if yaml is None:
        raise RuntimeError("读取 %s 需要 Python 模块 yaml (PyYAML)" % path)
    with open(path, encoding="utf-8") as f:
        return yaml.load(f, Loader=yaml.BaseLoader)


def write_json(path, value):
    # A name of this process's own: components deployed at once on one host
    # write beside each other.
    tmp = "%s.tmp%d" % (path, os.getpid())
    with open(tmp, "w") as f:
        json.dump(value, f, ensure_ascii=False)
    os.replace(tmp, path)


def note_installed(pkg, install_path):
    """Adds one component to the host's list of installed ones. Components
    deployed at once on one host take turns, so none is lost."""
    os.makedirs(HOME, exist_ok=True)
    with open(INSTALLED + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        installed = read_json_or_yaml(INSTALLED) if os.path.exists(INSTALLED) else {}
        installed[pkg] = install_path
        write_json(INSTALLED, installed)


def write_secret(path, data):
    """Writes a file that holds passwords: mode 0600 from its creation, through
    a temporary name and a rename, so no reader ever sees it wider or half
    written (a wider earlier file is replaced, not reused)."""
    tmp = "%s.tmp%d" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def check_members(tar):
    """Only directories and regular files with relative names that stay inside
    the destination: links (symbolic or hard), devices and pipes are refused,
    as the service's own extraction does."""
    for m in tar.getmembers():
        parts = m.name.split("/")
        if m.name.startswith("/") or "\\" in m.name or ".." in parts or not (m.isreg() or m.isdir()):
            raise ValueError("unsafe archive member %r" % m.name)


def post(server, route, body):
    req = urllib.request.Request("http://%s%s" % (server, route), data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=30) as resp:
        return resp.status


def parse_hosts(text):
    hosts = []
    for pair in filter(None, (text or "").split(",")):
        name, _, ip = pair.rpartition(":")
        hosts.append({"name": name, "ip": ip})
    return hosts


def record_call():
    os.makedirs(HOME, exist_ok=True)
    with open(CALLS_LOG, "a") as f:
        f.write(json.dumps(sys.argv[1:]) + "\n")


def cmd_init(args):
    failure = switch("init")
    if failure:
        red(failure)
        return 1
    os.makedirs(HOME, exist_ok=True)
    write_json(os.path.join(HOME, ".merx-init.json"), {"org": args.org, "hosts": parse_hosts(args.hosts)})
    record_call()
    return 0


def cmd_update_env(args):
    if not os.path.isdir(HOME):
        red("平台目录 %s 不存在" % HOME)
        return 1
    record_call()
    return 0


def host_id(client_ip):
    import configparser
    ini = configparser.ConfigParser(strict=False, interpolation=None)
    ini.read(os.path.join(MERX_DIR, "deploy_init", "conf", "vantrel_hosts.ini"))
    sections = ini.sections()
    if len(sections) == 1:
        return sections[0]
    for s in sections:
        if ini.get(s, "ip", fallback="") == client_ip:
            return s
    return None


def placed_here(component, client_ip):
    hid = host_id(client_ip)
    if hid is None:
        return False
    layout = read_json_or_yaml(os.path.join(MERX_DIR, "deploy_init", "conf", "cluster.yaml")) or {}
    return PACKAGE_OF.get(component, component) in (layout.get(hid) or [])


def package_version(archive):
    """The version of the package of `archive` (<group>/<name>/<name>.tar.gz)
    in its group's deps.yaml; "" when the group has no such file or its list
    lacks the package. The last entry of a name counts, as on the service."""
    pkg_dir = os.path.dirname(archive)
    deps = os.path.join(os.path.dirname(pkg_dir), "deps.yaml")
    if not os.path.exists(deps):
        return ""
    entries = read_yaml_text(deps)
    if entries is None or entries == "":
        return ""
    if not isinstance(entries, list):
        raise ValueError("%s: expected a list" % deps)
    version = ""
    for entry in entries:
        if isinstance(entry, dict) and entry.get("name") == os.path.basename(pkg_dir):
            version = entry.get("version", "")
    return version if isinstance(version, str) else ""


def manifest(component, install_path, conf, version):
    return {
        "name": component,
        "install_path": install_path,
        "version": version,
        "is_started": True,
        "service_list": [{"name": s.get("name", ""), "port": int(s.get("port", 0))} for s in conf.get("service_list") or []],
        "dependencies": [{"name": d.get("name", ""), "version": str(d.get("version", "") or ""),
                          "editions": d.get("editions") or []} for d in conf.get("dependencies") or []],
        "start_dependencies": [{"name": d.get("name", ""), "editions": d.get("editions") or []}
                               for d in conf.get("start_dependencies") or []],
    }


def deploy(args):
    archive = os.path.join(MERX_DIR, args.tar_path)
    os.makedirs(args.install_path, exist_ok=True)
    with tarfile.open(archive) as tar:
        check_members(tar)
        if hasattr(tarfile, "data_filter"):
            # Also refuses a path through a link already in the destination.
            tar.extractall(args.install_path, filter="data")
        else:
            tar.extractall(args.install_path)
    conf_path = os.path.join(os.path.dirname(archive), "package.conf.yaml")
    conf = read_json_or_yaml(conf_path) if os.path.exists(conf_path) else {}
    mf = manifest(args.pkg, args.install_path, conf or {}, package_version(archive))
    write_json(os.path.join(args.install_path, ".merx-manifest.json"), mf)
    note_installed(args.pkg, args.install_path)
    if args.pkg == "vantadmin":
        write_secret(os.path.join(HOME, "vantrel_info.txt"), b"user: vantrel\npassword: test pw 1\n")


def report(args, status, msg, started):
    body = {"org": args.org, "ip": args.client_ip, "pkg_name": args.pkg, "status": status, "msg": msg,
            "start_time": started, "end_time": int(time.time()), "current": 1, "total": 1}
    try:
        post(args.server, "/api/v1/deploy/report", body)
    except Exception as e:  # a lost report never fails the step
        print("report failed: %s" % e, file=sys.stderr)


def cmd_deploy_one(args):
    record_call()
    started = int(time.time())
    if args.tar_path == "deploy_init":
        shutil.copytree(os.path.join(MERX_DIR, "deploy_init"), args.install_path, dirs_exist_ok=True)
        sample = os.path.join(args.install_path, "vant_env.sample.ini")
        if os.path.exists(sample):
            # The sample holds the generated passwords.
            os.chmod(sample, 0o600)
            with open(sample, "rb") as f:
                write_secret(os.path.join(args.install_path, "env.config"), f.read())
        return 0
    if not placed_here(args.pkg, args.client_ip):
        return 0
    failure = switch("fail-" + args.pkg)
    if failure:
        red(failure)
        report(args, "failed", failure, started)
        return 1
    if args.deploy_action == "deploy":
        deploy(args)
    else:
        os.makedirs(args.install_path, exist_ok=True)
        open(os.path.join(args.install_path, ".merx-" + args.deploy_action), "a").close()
    report(args, "ok", "", started)
    return 0


def installed_manifests(skipped):
    """The manifests of the installed components that can be read; each file
    that cannot is added to `skipped` with the reason."""
    if not os.path.exists(INSTALLED):
        return []
    try:
        installed = read_json_or_yaml(INSTALLED)
        if not isinstance(installed, dict):
            raise ValueError("not a mapping of components to their install paths")
    except Exception as e:
        skipped.append((INSTALLED, e))
        return []
    pkgs = []
    for component, path in installed.items():
        if not isinstance(path, str):
            skipped.append((INSTALLED, "the install path of %s is not a text" % component))
            continue
        mf = os.path.join(path, ".merx-manifest.json")
        if not os.path.exists(mf):
            continue
        try:
            pkg = read_json_or_yaml(mf)
            if not isinstance(pkg, dict) or not isinstance(pkg.get("name"), str):
                raise ValueError("not a package description")
        except Exception as e:
            skipped.append((mf, e))
            continue
        pkgs.append(pkg)
    return pkgs


def platform_info(skipped):
    """The platform's login information, or "" when there is none or it cannot
    be read (then named in `skipped`)."""
    path = os.path.join(HOME, "vantrel_info.txt")
    if not os.path.exists(path):
        return ""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except Exception as e:
        skipped.append((path, e))
        return ""


def cmd_collect(args):
    # A file that cannot be read leaves its part out of the report, and the
    # output (which the service logs) names it: the rest is still reported.
    skipped = []
    pkgs = installed_manifests(skipped)
    info = platform_info(skipped)
    for path, why in skipped:
        print("跳过无法读取的文件 %s: %s" % (path, " ".join(str(why).split())), flush=True)
    body = {"org": args.org, "ip": args.client_ip,
            "data": {"all_pkg": pkgs, "vantrel_info": info, "org": args.org}}
    try:
        status = post(args.server, "/api/v1/deploy_version", body)
    except Exception as e:
        red("上报主机安装信息失败: %s" % e)
        return 1
    return 0 if status == 200 else 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("-c", required=True, choices=["init", "update_env", "deploy_one", "collect"])
    p.add_argument("--org", type=int, default=0)
    for name in ("--hosts", "--pkg", "--install_path", "--tar_path", "--server", "--client_ip", "--deploy_action"):
        p.add_argument(name, default="")
    args = p.parse_args()
    verbs = {"init": cmd_init, "update_env": cmd_update_env, "deploy_one": cmd_deploy_one, "collect": cmd_collect}
    try:
        return verbs[args.c](args)
    except Exception as e:
        red("%s 执行失败: %s" % (args.c, e))
        return 1


if __name__ == "__main__":
    sys.exit(main())
