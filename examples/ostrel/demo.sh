# ostrel: the permissions a file would get from a symbolic mode; the files
# are made with chosen modes in a scratch directory and never changed.
work=$(mktemp -d)
touch "$work/script" "$work/shared"
chmod 664 "$work/script"
chmod 2775 "$work/shared"
cd "$work"
show ostrel = script
show ostrel go-w,a+x script
show ostrel u+s,+t script
show ostrel u-x,u+x script
show ostrel g-s shared
show ostrel u+rq script
show ostrel u+x missing
show ostrel --help
cd / && rm -rf "$work"
