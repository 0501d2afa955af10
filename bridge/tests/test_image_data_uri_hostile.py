"""image_data_uri with paths a hostile document names: only images by content come back."""
import base64
import os
import shutil

from bridge_driver import Bridge, fixture


def test_only_images_leave_the_host_whatever_the_document_names(tmp_path):
    home = tmp_path / "home" / "me"
    (home / ".ssh").mkdir(parents=True)
    key = home / ".ssh" / "id_rsa"
    key.write_text("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n")
    doc_dir = home / "docs"
    doc_dir.mkdir()
    png = doc_dir / "ok.png"
    shutil.copy(fixture("html2docx", "tests", "fixtures", "wide400.png"), png)
    svg = doc_dir / "ok.svg"
    shutil.copy(fixture("html2docx", "tests", "fixtures", "small.svg"), svg)
    disguised = doc_dir / "key.png"
    os.symlink(key, disguised)
    fifo = doc_dir / "pipe.png"
    os.mkfifo(fifo)
    rel = str(doc_dir / ".." / ".ssh" / "id_rsa")
    asked = [str(key), rel, "file://" + str(key), str(disguised), str(fifo), "/proc/self/environ", "/dev/zero",
             "/etc/hostname", str(doc_dir), "file://" + str(png), str(svg)]
    with Bridge() as br:
        r = br.call("image_data_uri", [asked])
    assert r == {
        "file://" + str(png): "data:image/png;base64," + base64.b64encode(png.read_bytes()).decode(),
        str(svg): "data:image/svg+xml;base64," + base64.b64encode(svg.read_bytes()).decode(),
    }


def test_a_pdf_is_not_an_image(tmp_path):
    pdf = tmp_path / "a.pdf"
    pdf.write_bytes(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    with Bridge() as br:
        assert br.call("image_data_uri", [[str(pdf)]]) == {}
