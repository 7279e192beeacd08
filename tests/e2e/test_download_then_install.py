"""Pre-staging: an administrator runs --action=download ahead of time and --action=install later.
The maker's download libraries keep what they fetched complete (checked against the maker's
digest), so the install run fetches no update media again; media that were changed on the Mac in
between are fetched again, whoever changed them."""

import os

import pytest

QUELLIX_MEDIA = ("/Users/alice/Library/Application Support/Corvane/CVAMUpdater/1.0/Install/"
                 "CorvaneSkyloom-6.0/6.3.0/update.pkg")


def media_requests(machine, since=0):
    return sorted(r["path"] for r in machine.service_log()[since:] if "/media/" in r["path"])


@pytest.mark.parametrize("change, fetched_again", [
    (None, []),
    # alice can write her own Library: other bytes there, or a link to her own file, are not the
    # maker's media, and only those are fetched again.
    ("other bytes", ["/quellix/media/CorvaneSkyloom-6.0_6.3.0/update.pkg"]),
    ("a link", ["/quellix/media/CorvaneSkyloom-6.0_6.3.0/update.pkg"]),
])
def test_an_install_after_a_download_run_fetches_only_what_changed(make_machine, change,
                                                                   fetched_again):
    machine = make_machine("out_of_date_mac")
    downloaded = machine.kestrun("--action=download")
    assert downloaded.code == 0, downloaded.stdout
    first = media_requests(machine)
    assert len(first) == 3 and any(p.startswith("/quellix/media/") for p in first), first
    assert os.path.isfile(machine.host_path(QUELLIX_MEDIA))

    if change is not None:
        # The library made the folders as root, but in her Library: she moves them aside and
        # puts her own in their place.
        corvane = machine.home("alice") + "/Library/Application Support/Corvane"
        planted = machine.home("alice") + "/planted.pkg"
        put = (f"printf 'not the media' > '{QUELLIX_MEDIA}'" if change == "other bytes"
               else f"ln -s '{planted}' '{QUELLIX_MEDIA}'")
        command = (f"printf 'not the media' > '{planted}' && mv '{corvane}' '{corvane}.aside' && "
                   f"mkdir -p \"$(dirname '{QUELLIX_MEDIA}')\" && {put}")
        assert machine.run(["sh", "-c", command], user="alice").code == 0
    since = len(machine.service_log())
    installed = machine.kestrun("--action=install")
    assert installed.code == 0, installed.stdout
    assert media_requests(machine, since) == fetched_again
    assert "*** Successfully installed (CorvaneSkyloom-6.0/6.3.0) ..." in installed.stdout
    if change == "a link":
        assert machine.read(machine.home("alice") + "/planted.pkg") == "not the media"
