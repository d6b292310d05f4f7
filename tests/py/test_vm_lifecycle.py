"""The VM lifecycle on a private libvirtd for qemu:///system (QEMU under TCG):
the GoogleTest program VT_VM_LIBVIRTD_TEST runs against it, reaching it
through the test build's VANTOREL_VM_* variables."""
import os
import subprocess

import pytest

from libvirtd import PrivateLibvirtd, require_libvirtd


@pytest.fixture
def libvirtd(tmp_path):
    require_libvirtd()
    # QEMU reads the test's images: the directories on the way stay enterable.
    os.chmod(tmp_path, 0o755)
    daemon = PrivateLibvirtd(str(tmp_path))
    try:
        daemon.start()
        yield daemon
    except BaseException:
        print(daemon.log()[-4000:])
        raise
    finally:
        daemon.close()


def test_the_lifecycle_on_a_private_libvirtd(libvirtd):
    program = os.environ.get("VT_VM_LIBVIRTD_TEST")
    if not program:
        pytest.skip("VT_VM_LIBVIRTD_TEST is not set")
    env = dict(os.environ, VANTOREL_VM_LIBVIRT_URI=libvirtd.uri, VANTOREL_VM_DOMAIN_TYPE="qemu",
               VT_LIBVIRTD_DIR=libvirtd.dir)
    run = subprocess.run([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=240)
    print(run.stdout)
    if run.returncode != 0:
        print(libvirtd.log()[-4000:])
    assert run.returncode == 0
