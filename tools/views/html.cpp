/*
 * Writes a run's events as one HTML page that carries its own style, data and script; the browser
 * draws the diagram from the data. HtmlStream's constructor puts down the head and opens a JSON
 * array, Add appends one row per event, and Finish closes the array and adds the verdict and the
 * script. The text collects in text_ and leaves through Drain in blocks, so a long run need not be
 * held in memory. SetVerdict and Add must therefore come before Finish. RenderHtml and WriteHtml
 * take the same path for events already at hand.
 */
#include "tools/views/html.h"

#include <fstream>
#include <sstream>

#include "tools/events/json.h"

namespace pdcsim {

namespace {

// The values are positions in the script's lanes array, which places lane i at 12.5 + 25 * i
// percent: 12.5, 37.5, 62.5 and 87.5. The vertical lines in the style sheet use the same four
// numbers, so a new or moved lane needs changes in all three places.
enum Lane { kTool = 0, kManager = 1, kDriver = 2, kChip = 3 };

// Where an event starts and ends; the same lane twice is a note on that lane, -1 a row across
// every lane.
std::pair<int, int> LanesOf(const FlatEvent& event) {
    const std::string& type = event.Type;
    if (type == "i2c") {
        // The test looks at the start of the members' JSON text, so it depends on "op" being the
        // first member. Data flows from the chip on a read and towards it otherwise.
        bool read = event.Members.starts_with("\"op\":\"read\"");
        return read ? std::pair{kChip, kDriver} : std::pair{kDriver, kChip};
    }
    if (type == "fw") return {kChip, kChip};
    if (type == "ucm") return {kDriver, kManager};
    if (type == "request") return {kManager, kDriver};
    if (type == "ioctl") return {kTool, kDriver};
    if (type == "step" || type == "verifier" || type == "expect") return {-1, -1};
    // A type not named above also lands here, as a note on the driver's lane.
    return {kDriver, kDriver};  // pnp, debug, trace
}

// Text inside a <script> element: "</" would end it. Makes the text from `from` on safe.
void ScriptSafe(std::string& text, size_t from) {
    // "</script>" becomes "<\/script>". JSON reads \/ as a plain slash, so the parsed text is
    // unchanged. Starting at `from` spares the rows that were already treated.
    for (size_t at = text.find("</", from); at != std::string::npos; at = text.find("</", at + 2)) text.insert(at + 1, "\\");
}

// The amount of collected text, 65536 bytes, at which Add passes it on to the stream.
constexpr size_t kHtmlBlock = 1 << 16;

// For text between tags or in double-quoted attributes; single quotes are not replaced. Going
// character by character keeps the '&' of a fresh "&lt;" from being escaped again.
std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The k- classes are built by the script from the event type, so a type without a rule here gets
// the default look. "hidden" belongs to the kind filters and "before" to the start time in the
// address; being separate, neither brings back a row that the other hides.
constexpr const char* kStyle = R"css(
body{font:13px/1.35 system-ui,sans-serif;margin:0;color:#222;background:#fafafa}
header{position:sticky;top:0;background:#fff;border-bottom:1px solid #ccc;z-index:2;padding:6px 0 2px}
h1{font-size:15px;margin:0 10px 4px}
#filters{margin:0 10px 4px}
#filters label{margin-right:10px;white-space:nowrap}
.lanehead,.row{display:grid;grid-template-columns:110px 1fr;align-items:end}
.lanehead div.lanes div{position:absolute;transform:translateX(-50%);font-weight:600;white-space:nowrap}
.lanes{position:relative;min-height:18px;overflow:hidden}
.row .lanes{background-image:linear-gradient(90deg,transparent calc(12.5% - 1px),#bbb calc(12.5% - 1px),#bbb 12.5%,transparent 12.5%,transparent calc(37.5% - 1px),#bbb calc(37.5% - 1px),#bbb 37.5%,transparent 37.5%,transparent calc(62.5% - 1px),#bbb calc(62.5% - 1px),#bbb 62.5%,transparent 62.5%,transparent calc(87.5% - 1px),#bbb calc(87.5% - 1px),#bbb 87.5%,transparent 87.5%)}
.time{font:11px monospace;color:#666;text-align:right;padding-right:8px;border-right:2px solid #888;align-self:stretch}
.msg{position:relative;padding:1px 0 2px}
.lbl{font:11px monospace;white-space:pre-wrap;word-break:break-word;padding:0 6px}
.arrow{height:0;border-top:1.5px solid #333;position:relative}
.arrow.right::after,.arrow.left::after{content:"";position:absolute;top:-5px;border:4px solid transparent}
.arrow.right::after{right:-1px;border-left:7px solid #333}
.arrow.left::after{left:-1px;border-right:7px solid #333}
.note{margin:1px 0;width:24%;background:#fff8d0;border:1px solid #d8c66a;border-radius:3px;transform:translateX(-50%);box-sizing:border-box}
.across{background:#e8eef8;border-top:1px solid #9ab;border-bottom:1px solid #9ab;margin:2px 0}
.across.k-verifier{background:#fbdada}
.across.k-expect{background:#e2f4e2;border-color:#8c8}
.across.k-expect.failed{background:#fbdada;border-color:#c66;font-weight:600}
#verdict{margin:0 10px 4px;padding:3px 8px;border-radius:3px;font-weight:600}
#verdict:empty{display:none}
#verdict.ok{background:#e2f4e2;color:#1d5e2a}
#verdict.failed{background:#c62828;color:#fff;font-size:15px}
.gap{color:#888;font:11px monospace;padding:2px 0 2px 120px}
.k-i2c .arrow{border-color:#2a6fb0}.k-ucm .arrow{border-color:#2e8b3e}.k-request .arrow{border-color:#8b2e7c}
.k-ioctl .arrow{border-color:#b06a2a}
.row:hover{background:#eef}
.hidden,.before{display:none}
)css";

// Builds the diagram from the events below: one row an event, an arrow between two lanes or a
// note on one, a mark where time jumps.
constexpr const char* kScript = R"js(
(function(){
  const lanes=["Tool","Connector manager","Driver","Chip / firmware"];
  const center=i=>(12.5+25*i);
  const events=JSON.parse(document.getElementById("events").textContent);
  const head=document.getElementById("lanehead");
  lanes.forEach((name,i)=>{const d=document.createElement("div");d.style.left=center(i)+"%";d.textContent=name;head.appendChild(d);});
  const body=document.getElementById("diagram");
  const fmt=us=>(us/1000).toFixed(3)+" ms";
  let last=null;
  const kinds={};
  for(const e of events){
    const [t,kind,from1,to1,label,raw]=e;const from=from1-1,to=to1-1;
    kinds[kind]=(kinds[kind]||0)+1;
    if(last!==null&&t-last>=1000){
      const g=document.createElement("div");g.className="gap";g.dataset.t=t;g.textContent="\u22ee +"+fmt(t-last);body.appendChild(g);
    }
    last=t;
    const row=document.createElement("div");row.className="row k-"+kind;row.dataset.kind=kind;row.dataset.t=t;row.title=kind+": "+label+"\n"+raw;
    const time=document.createElement("div");time.className="time";time.textContent=fmt(t);row.appendChild(time);
    const area=document.createElement("div");area.className="lanes";row.appendChild(area);
    const msg=document.createElement("div");msg.className="msg";
    const lbl=document.createElement("div");lbl.className="lbl";lbl.textContent=kind+": "+label.replace(/ {2,}/g," ");
    if(kind==="expect"&&raw.includes('"result":"failed"'))msg.classList.add("failed");
    if(from<0){msg.classList.add("across");msg.appendChild(lbl);}
    else if(from===to){msg.classList.add("note");msg.style.left=Math.min(center(from),88)+"%";msg.appendChild(lbl);}
    else{
      const a=Math.min(from,to),b=Math.max(from,to);
      msg.style.marginLeft=center(a)+"%";msg.style.width=(center(b)-center(a))+"%";
      const line=document.createElement("div");line.className="arrow "+(to>from?"right":"left");
      msg.appendChild(lbl);msg.appendChild(line);
    }
    area.appendChild(msg);body.appendChild(row);
  }
  const filters=document.getElementById("filters");
  Object.keys(kinds).forEach(kind=>{
    const l=document.createElement("label");const c=document.createElement("input");c.type="checkbox";c.checked=true;
    c.dataset.kind=kind;
    c.addEventListener("change",()=>{document.querySelectorAll(".row.k-"+kind).forEach(r=>r.classList.toggle("hidden",!c.checked));});
    l.appendChild(c);l.appendChild(document.createTextNode(" "+kind+" ("+kinds[kind]+")"));filters.appendChild(l);
  });
  // The address presets the view: "#except=debug,trace", "#only=i2c,ucm", "&from=101.9" leaves
  // out what happened before that many milliseconds.
  const params=new URLSearchParams(location.hash.slice(1));
  for(const mode of ["only","except"]){
    if(!params.has(mode))continue;
    const listed=params.get(mode).split(",");
    filters.querySelectorAll("input").forEach(c=>{
      const show=mode==="only"?listed.includes(c.dataset.kind):!listed.includes(c.dataset.kind);
      if(c.checked!==show){c.checked=show;c.dispatchEvent(new Event("change"));}
    });
  }
  if(params.has("from")){
    const from=parseFloat(params.get("from"))*1000;
    body.querySelectorAll(".row,.gap").forEach(r=>r.classList.toggle("before",parseFloat(r.dataset.t)<from));
  }
  document.getElementById("count").textContent=events.length+" events";
  // The run's result, known at its end, at the top of the page.
  const verdict=document.getElementById("verdict-data");
  if(verdict){
    const v=JSON.parse(verdict.textContent),el=document.getElementById("verdict");
    el.textContent=v.text;el.className=v.ok?"ok":"failed";
  }
})();
)js";

}  // namespace

// The stream is kept by reference and must outlive this object, because the destructor may still
// write to it. Nothing reaches it yet: the head waits in text_. The reserve leaves 4096 bytes
// beyond the block, so a usual last row fits without a reallocation.
HtmlStream::HtmlStream(std::ostream& out, const std::string& title) : out_(out) {
    text_.reserve(kHtmlBlock + 4096);
    text_ += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>pdcsim: " + Escape(title) +
             "</title>\n<style>" + kStyle + "</style></head>\n<body>\n<header><h1>pdcsim: " + Escape(title) +
             " <small id=\"count\"></small></h1><div id=\"verdict\"></div><div id=\"filters\"></div>\n"
             "<div class=\"lanehead\"><div class=\"time\">time</div><div class=\"lanes\" id=\"lanehead\"></div></div>"
             "</header>\n<main id=\"diagram\"></main>\n<script type=\"application/json\" id=\"events\">[";
}

// Completes the page when the owner did not; after an explicit Finish it does nothing.
HtmlStream::~HtmlStream() { Finish(); }

// A row: time, kind, the lanes as lane+1 (numbers are unsigned; the script takes them back),
// the timeline text and the JSON line.
void HtmlStream::Add(const FlatEvent& event) {
    const size_t start = text_.size();
    // A flag is needed here, since an empty text_ can also mean that Drain has just run.
    if (!first_) text_ += ',';
    first_ = false;
    // An i2c read gives lanes 3 and 2 and is stored as 4 and 3; an expect event gives -1 and -1
    // and is stored as 0 and 0.
    auto [from, to] = LanesOf(event);
    text_ += '[';
    // Stays in microseconds. The script divides by 1000 for display and puts a gap mark before a
    // row that comes 1000 or more after the previous one.
    AppendDecimal(text_, event.TimeUs);
    text_ += ',';
    AppendJsonQuoted(text_, event.Type);
    text_ += ',';
    AppendDecimal(text_, static_cast<uint64_t>(from + 1));
    text_ += ',';
    AppendDecimal(text_, static_cast<uint64_t>(to + 1));
    text_ += ',';
    AppendJsonQuoted(text_, DisplayText(event.Summary));
    text_ += ',';
    // The event's JSON line is quoted once more, so it arrives in the script as a string and not
    // as an object. The script shows it in the row's tooltip and searches it for "result":"failed"
    // to colour expect rows.
    std::string line;
    AppendJsonLine(event, line);
    AppendJsonQuoted(text_, line);
    text_ += ']';
    // Runs on the finished row and before Drain, because text handed to the stream can no longer
    // be changed.
    ScriptSafe(text_, start);
    if (text_.size() >= kHtmlBlock) Drain();
}

// Just stores the verdict; Finish writes it. A second call replaces the first, and a call after
// Finish has no effect on the page.
void HtmlStream::SetVerdict(bool ok, const std::string& text) {
    verdict_ = "{\"ok\":";
    verdict_ += ok ? "true" : "false";
    verdict_ += ",\"text\":";
    AppendJsonQuoted(verdict_, text);
    verdict_ += '}';
    ScriptSafe(verdict_, 0);
}

void HtmlStream::Finish() {
    // Both the owner and the destructor may call this, and a second pass would append another
    // ending to the page.
    if (finished_) return;
    finished_ = true;
    text_ += "]</script>\n";
    // Without a verdict the element is left out; the script then finds none and the box in the
    // header stays empty and hidden.
    if (!verdict_.empty()) text_ += "<script type=\"application/json\" id=\"verdict-data\">" + verdict_ + "</script>\n";
    // The script runs as soon as it is parsed and looks up the header, the diagram and the data by
    // id, so it has to come after them.
    text_ += "<script>";
    text_ += kScript;
    text_ += "</script>\n</body></html>\n";
    Drain();
}

// Write errors are not reported here; they remain in the stream's state for its owner to check.
void HtmlStream::Drain() {
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
}

std::string RenderHtml(const std::string& title, std::span<const Event> events) {
    std::ostringstream out;
    {
        // The inner block ends the page's life before the text is taken from out. With no events
        // the array is empty and the page is still complete.
        HtmlStream page(out, title);
        // One FlatEvent serves for the whole loop; Add copies what it needs into the page's text
        // before the next event is flattened.
        FlatEvent flat;
        for (const Event& event : events) {
            Flatten(event, &flat);
            page.Add(flat);
        }
        page.Finish();
    }
    return out.str();
}

bool WriteHtml(const std::string& path, const std::string& title, std::span<const Event> events) {
    // Binary mode keeps line ends as they are on Windows, and an existing file is replaced.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file << RenderHtml(title, events);
    // Closing flushes the remaining text, so the state is tested afterwards; a full disk may show
    // up no earlier than this. On false a partly written file can remain.
    file.close();
    return static_cast<bool>(file);
}

}  // namespace pdcsim
