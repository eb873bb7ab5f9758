/*
 * Builds complete PDF files as strings. Each public builder puts object bodies into a list and
 * hands it to assemble, which numbers them by position and records their byte offsets. References
 * such as "4 0 R" are written by hand in the bodies, so the order of a list and the numbers inside
 * it must change together. The one-page builders share a layout of catalog 1, page tree 2, page 3
 * and contents 4, while pdf_with_pages has its own.
 */
#include "attachments/pdf_fixtures.h"

#include <zlib.h>

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace halvo::testing {

namespace {

// Objects 1..n in order; object 1 is the catalog, 2 the page tree, 3 the page.
std::string assemble(const std::vector<std::string>& objects) {
    // The comment of bytes above 127 tells tools that the file is binary, so they do not treat it
    // as text.
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so the offset points at its "N 0 obj" line.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    size_t xref = pdf.size();
    // One more than the objects, because the table begins with entry 0, the head of the free list.
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // The format fixes an entry at 20 bytes: 10 digits, a space, 5 digits, a space, "n", a space
    // and the newline. Without the trailing space, readers would look up later entries at wrong
    // places.
    for (size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

std::string stream(const std::string& dictionary, const std::string& data) {
    // The length counts the data as stored, after any compression, and not the newline before
    // endstream.
    return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dictionary, data.size(), data);
}

// Fixed to parent 2 and contents 4, so it fits only lists where the page is object 3.
std::string page(const std::string& resources) {
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources + " /Contents 4 0 R >>";
}

const char* k_catalog = "<< /Type /Catalog /Pages 2 0 R >>";
const char* k_pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";

std::string deflate_repeated(const std::string& unit, size_t total) {
    z_stream z{};
    deflateInit(&z, Z_BEST_SPEED);
    // Whole units up to at least 1 MiB: the 15-byte unit used below gives 69906 copies, or 1048590
    // bytes. The same block is fed again in each round, so memory use does not grow with the
    // total.
    std::string block;
    while (block.size() < (1 << 20)) block += unit;
    std::string out;
    std::vector<unsigned char> buffer(1 << 20);
    size_t written = 0;
    while (true) {
        // The last round takes what is left, so the stream inflates to exactly the total even if
        // that cuts a unit in two.
        size_t take = std::min(block.size(), total - written);
        bool last = written + take >= total;
        z.next_in = reinterpret_cast<Bytef*>(block.data());
        z.avail_in = static_cast<uInt>(take);
        // A full output buffer can mean that more is pending, so deflate is called until it leaves
        // room. The finish flag in the last round makes it write the end of the stream.
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
        written += take;
        if (last) break;
    }
    deflateEnd(&z);
    return out;
}

}  // namespace

std::string pdf_with_pages(const std::vector<std::string>& pages) {
    // Slot 2 stays open for the page tree, which needs the numbers of pages not yet made, and is
    // filled after the loop.
    std::vector<std::string> objects = {k_catalog, "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (const auto& page_text : pages) {
        std::string content = "BT /F1 9 Tf 11 TL 36 760 Td\n";
        size_t start = 0;
        while (start < page_text.size()) {
            size_t end = page_text.find('\n', start);
            if (end == std::string::npos) end = page_text.size();
            content += "(" + page_text.substr(start, end - start) + ") Tj T*\n";
            start = end + 1;
        }
        content += "ET";
        // Every page adds two objects, contents and then page: 4 and 5 for the first, 6 and 7 for
        // the second. The list size plus one is the number the next object will get.
        const size_t content_id = objects.size() + 1;
        objects.push_back(stream("", content));
        kids += fmt::format("{} 0 R ", objects.size() + 1);
        objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                                      "/F1 3 0 R >> >> /Contents {} 0 R >>",
                                      content_id));
    }
    objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
    return assemble(objects);
}

std::string pdf_with_text(const std::string& text) {
    std::string content = "BT /F1 12 Tf 14 TL 72 720 Td\n";
    size_t start = 0;
    // The comparison includes the end, so an empty text still shows one empty line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line;
        for (char c : text.substr(start, end - start)) {
            // Parentheses delimit strings in PDF and the backslash escapes, so "f(x)" is written
            // as "f\(x\)".
            if (c == '(' || c == ')' || c == '\\') line += '\\';
            line += c;
        }
        content += "(" + line + ") Tj T*\n";
        start = end + 1;
    }
    content += "ET";
    return assemble({k_catalog, k_pages, page("<< /Font << /F1 5 0 R >> >>"), stream("", content),
                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

std::string pdf_with_image_only() {
    // Object 5 is the image. Its single data byte matches one pixel at 8 bits, and the matrix in
    // the contents scales it to 200 by 200 points.
    return assemble({k_catalog, k_pages, page("<< /XObject << /Im1 5 0 R >> >>"),
                     stream("", "q 200 0 0 200 100 400 cm /Im1 Do Q"),
                     stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                            "/BitsPerComponent 8",
                            std::string(1, '\x80'))});
}

std::string pdf_flate_bomb(size_t inflated_bytes) {
    // The operator applies the identity matrix, so a reader has work to do for each line but the
    // page shows nothing and yields no text.
    std::string data = deflate_repeated("1 0 0 1 0 0 cm\n", inflated_bytes);
    return assemble({k_catalog, k_pages, page("<< >>"), stream("/Filter /FlateDecode", data)});
}

}  // namespace halvo::testing
