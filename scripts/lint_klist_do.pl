#!/usr/bin/env perl
# klist_do follows the current node's link after its callback returns, so a
# callback must not unlink entries from the list being walked (collect them
# and remove them after the walk). This finds every function (or lambda)
# passed to klist_do in the given folders and reports each call in its body
# to a list operation that unlinks (klist_delete, klist_delete_ex,
# klist_remove_get, klist_pop, klist_pop_back, klist_destroy) or to a
# function of the tree that reaches one through direct calls. Calls through
# function pointers and operation tables are not followed.
#
# Reads C++ as clang-format writes it: a function definition starts at the
# left margin and its body ends at the first "}" there.
use strict;
use warnings;
use File::Find;

my @roots = @ARGV ? @ARGV : ('src', 'tools');
my @files;
find(sub { push @files, $File::Find::name if /\.(cpp|h)$/ && -f }, @roots);
@files = sort @files;

my %unlinking_primitive = map { $_ => 1 }
    qw(klist_delete klist_delete_ex klist_remove_get klist_pop klist_pop_back klist_destroy);
my %not_a_call = map { $_ => 1 } qw(if for while switch return sizeof alignof decltype
    static_cast reinterpret_cast const_cast dynamic_cast catch);

# Comments and string or character literals blanked, line breaks kept, so
# that line numbers stay and no text in them counts.
sub stripped {
    my ($text) = @_;
    $text =~ s{(//[^\n]*)|(/\*.*?\*/)|("(?:\\.|[^"\\\n])*")|('(?:\\.|[^'\\\n])*')}{
        my $m = $&; $m =~ s/[^\n]/ /g; $m }gse;
    return $text;
}

my %body_of;   # function name => [ [file, first line, body text], ... ]
my @walks;     # [file, line, callback name or undef, lambda text]
for my $file (@files) {
    open my $fh, '<', $file or die "$file: $!";
    local $/;
    my $text = stripped(<$fh>);
    close $fh;
    my @lines = split /\n/, $text, -1;
    for (my $i = 0; $i < @lines; $i++) {
        # A definition: at the left margin, a name and "(", the signature
        # running on to a "{" before any ";".
        next unless $lines[$i] =~ /^[A-Za-z_][\w:<>,*&\s]*?\b(\w+)\s*\(/;
        my $name = $1;
        next if $not_a_call{$name} || $lines[$i] =~ /^(?:namespace|struct|class|enum|union)\b/;
        my $j = $i;
        my $head = $lines[$i];
        while ($head !~ /[{;]/ && $j + 1 < @lines && $j - $i < 8) {
            $head .= "\n" . $lines[++$j];
        }
        next unless $head =~ /\)[^;{]*\{/ && $head !~ /;[^{]*$/;
        my $k = $j;
        $k++ while $k < @lines && $lines[$k] !~ /^\}/;
        my $body = join "\n", @lines[$j .. ($k < @lines ? $k : $#lines)];
        $body =~ s/^[^{]*\{//;   # from the opening brace on
        push @{ $body_of{$name} }, [$file, $j + 1, $body];
        $i = $k;
    }
    # Every klist_do call and its third argument.
    while ($text =~ /\bklist_do\s*\(/g) {
        my $start = pos($text);
        my $line = 1 + (() = substr($text, 0, $start) =~ /\n/g);
        my ($depth, $p) = (1, $start);
        $p++ while $p < length($text) && ($depth += (substr($text, $p, 1) eq '(') - (substr($text, $p, 1) eq ')')) > 0;
        my $args = substr($text, $start, $p - $start);
        my @arg = ('');
        my $d = 0;
        for my $ch (split //, $args) {
            $d++ if $ch =~ /[\(\[\{]/;
            $d-- if $ch =~ /[\)\]\}]/;
            if ($ch eq ',' && $d == 0) { push @arg, ''; next; }
            $arg[-1] .= $ch;
        }
        next unless @arg == 3;   # the declaration and other mentions
        my $fn = $arg[2];
        if ($fn =~ /^\s*\[/) {
            push @walks, [$file, $line, undef, $fn];
        } elsif ($fn =~ /^\s*&?\s*(?:\w+::)*(\w+)\s*$/) {
            push @walks, [$file, $line, $1, undef];
        }
    }
}

# The functions called directly in a text.
sub callees {
    my ($text) = @_;
    my %seen;
    while ($text =~ /\b(\w+)\s*\(/g) {
        $seen{$1} = 1 unless $not_a_call{$1};
    }
    return keys %seen;
}

# Which functions of the tree reach an unlinking operation, and how: name
# => the chain of calls down to the operation.
my %how;
$how{$_} = $_ for keys %unlinking_primitive;
my $changed = 1;
while ($changed) {
    $changed = 0;
    for my $name (sort keys %body_of) {
        next if $how{$name};
        for my $def (@{ $body_of{$name} }) {
            for my $callee (sort(callees($def->[2]))) {
                next unless $how{$callee} && $callee ne $name;
                $how{$name} = $unlinking_primitive{$callee} ? $callee : "$callee -> $how{$callee}";
                $changed = 1;
                last;
            }
            last if $how{$name};
        }
    }
}
# Reports each unlinking call in text (the body of fn, first line at
# file:first); the number reported.
sub report {
    my ($file, $first, $text, $fn, $walk) = @_;
    my $found = 0;
    my @lines = split /\n/, $text, -1;
    for my $n (0 .. $#lines) {
        while ($lines[$n] =~ /\b(\w+)\s*\(/g) {
            my $callee = $1;
            next if $not_a_call{$callee};
            next unless $how{$callee};
            my $chain = $unlinking_primitive{$callee} ? '' : " ($callee -> $how{$callee})";
            printf "%s:%d: %s, passed to klist_do at %s, calls %s%s\n", $file, $first + $n,
                $fn, $walk, $callee, $chain;
            $found++;
        }
    }
    return $found;
}

my $found = 0;
my %done;
for my $w (@walks) {
    my ($file, $line, $name, $lambda) = @$w;
    my $walk = "$file:$line";
    if (defined $lambda) {
        $found += report($file, $line, $lambda, 'a lambda', $walk);
        next;
    }
    unless ($body_of{$name}) {
        # Unread is unchecked: a callback must be defined where this reads.
        print "$walk: $name, passed to klist_do, is not defined at the left margin of a file here\n";
        $found++;
        next;
    }
    for my $def (@{ $body_of{$name} }) {
        next if $done{"$name\@$def->[0]:$def->[1]"}++;
        $found += report($def->[0], $def->[1], $def->[2], $name, $walk);
    }
}
exit($found ? 1 : 0);
