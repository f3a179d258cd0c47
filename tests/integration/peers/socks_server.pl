#!/usr/bin/perl
# A small SOCKS 4/4a/5 proxy on loopback for the tests, built on the server
# mode of IO::Socket::Socks. One client at a time.
#   socks_server.pl PORT [USER PASSWORD]
use strict;
use warnings;
use IO::Select;
use IO::Socket::INET;
use IO::Socket::Socks qw(:constants $SOCKS_ERROR);

my ($port, $user, $password) = @ARGV;
die "usage: $0 PORT [USER PASSWORD]\n" unless $port;
$SIG{TERM} = sub { exit 0 };

my %options = (ProxyAddr => '127.0.0.1', ProxyPort => $port, Listen => 10,
               SocksVersion => [4, 5], SocksResolve => 1, ReuseAddr => 1);
if (defined $user) {
  $options{RequireAuth} = 1;
  # SOCKS 5 passes user and password; SOCKS 4 only a user id, which is not checked.
  $options{UserAuth} = sub {
    my ($login, $secret) = @_;
    return defined $secret ? ($login eq $user && $secret eq $password) : 1;
  };
}
my $server = IO::Socket::Socks->new(%options) or die "cannot listen: $SOCKS_ERROR\n";
$| = 1;
print "ready\n";

while (1) {
  my $client = $server->accept() or next;
  my $command = $client->command() or next;
  my ($cmd, $host, $targetPort) = @$command;
  my $v4 = $client->version == 4;
  my $target = $cmd == CMD_CONNECT
      ? IO::Socket::INET->new(PeerHost => $host, PeerPort => $targetPort, Timeout => 5)
      : undef;
  unless ($target) {
    $client->command_reply($v4 ? REQUEST_FAILED : REPLY_CONN_REFUSED, '0.0.0.0', 0);
    $client->close();
    next;
  }
  $client->command_reply($v4 ? REQUEST_GRANTED : REPLY_SUCCESS, $target->sockhost,
                         $target->sockport);
  my $select = IO::Select->new($client, $target);
  RELAY: while (1) {
    for my $from ($select->can_read()) {
      my $to = $from == $client ? $target : $client;
      my $got = sysread($from, my $data, 16384);
      last RELAY unless $got;
      syswrite($to, $data) or last RELAY;
    }
  }
  $target->close();
  $client->close();
}
