# wish tk_anchor.tcl TEXTS_FILE EVERY TAG OUT
# wish tk_anchor.tcl socket PORT
# A Tk text widget taking the same entries as the chat view: for each one, state normal, a line
# break when the widget already holds text, insert at end, see end, state disabled.
# From a file: the display is brought up to date (update idletasks) after every EVERY entries;
# appends "TAG_name: value" lines to OUT: entries per second until the last entry is shown and the
# event loop is idle, the CPU time per entry and the resident size growth.
# From a socket (rate_bench's server at 127.0.0.1:PORT): each read is one entry, shown when Tk
# gets round to it as any Tk chat window would; prints "window ID X Y W H" once shown and
# "done ENTRIES" after a read starting with "USERS:".

proc add_entry {entry} {
    .view configure -state normal
    if {[.view compare end-1c != 1.0]} {
        .view insert end "\n"
    }
    .view insert end $entry
    .view see end
    .view configure -state disabled
}

if {[lindex $argv 0] eq "socket"} {
    wm title . "Tk anchor"
    wm geometry . 800x600+0+0
    text .view -state disabled -undo 0
    pack .view -fill both -expand 1
    tkwait visibility .view
    update
    set channel [socket 127.0.0.1 [lindex $argv 1]]
    fconfigure $channel -blocking 0 -translation binary -buffering none
    puts -nonewline $channel bench
    set entries 0
    proc on_read {channel} {
        global entries
        set data [read $channel]
        if {[eof $channel]} {
            close $channel
            exit 0
        }
        if {$data eq ""} {
            return
        }
        if {[string range $data 0 5] eq "USERS:"} {
            update idletasks
            puts "done $entries"
            flush stdout
            return
        }
        add_entry [encoding convertfrom utf-8 $data]
        incr entries
    }
    fileevent $channel readable [list on_read $channel]
    puts "window [winfo id .] [expr {[winfo rootx .view] - [winfo rootx .]}]\
        [expr {[winfo rooty .view] - [winfo rooty .]}] [winfo width .view] [winfo height .view]"
    flush stdout
    vwait forever
}

lassign $argv texts_file every tag out

proc resident_kib {} {
    set status [open /proc/[pid]/status r]
    set text [read $status]
    close $status
    regexp {VmRSS:\s+(\d+)} $text -> kib
    return $kib
}

proc cpu_seconds {} {
    # utime and stime of /proc/self/stat, in clock ticks (100 per second on Linux).
    set stat [open /proc/[pid]/stat r]
    set fields [split [lindex [split [read $stat] ")"] end]]
    close $stat
    return [expr {([lindex $fields 12] + [lindex $fields 13]) / 100.0}]
}

set source [open $texts_file r]
fconfigure $source -encoding utf-8
set entries [split [read -nonewline $source] "\n"]
close $source

wm title . "Tk anchor"
wm geometry . 800x600+0+0
text .view -state disabled -undo 0
pack .view -fill both -expand 1
tkwait visibility .view
update

set rss_before [resident_kib]
set cpu_before [cpu_seconds]
set start [clock microseconds]
set count 0
foreach entry $entries {
    add_entry $entry
    incr count
    if {$count % $every == 0} {
        update idletasks
    }
}
update idletasks
update
set seconds [expr {([clock microseconds] - $start) / 1e6}]
set cpu [expr {[cpu_seconds] - $cpu_before}]
after 300
update
set rss_after [resident_kib]

set shown [.view get 1.0 end-1c]
set verified [expr {$shown eq [join $entries "\n"] ? "ok" : "MISMATCH"}]

set result [open $out a]
puts $result "${tag}_entries: $count"
puts $result "${tag}_eps: [expr {$count / $seconds}]"
puts $result "${tag}_seconds: $seconds"
puts $result "${tag}_cpu_us_per_entry: [expr {$cpu * 1e6 / $count}]"
puts $result "${tag}_rss_growth_mb: [expr {($rss_after - $rss_before) / 1024.0}]"
puts $result "${tag}_verified: $verified"
close $result
exit 0
